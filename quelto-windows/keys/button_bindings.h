#pragma once
// The process-wide button bindings table that the model-specific key workers (T1 mapping
// test, Q5 key loop) read, the rules every mapping set passes before it is stored anywhere,
// and the small lookups shared by those workers, the mapping engines and the profiles:
// the bound-buttons mask, one button's cells, one gesture's action, the helper key codes,
// and the global list of button-event listeners.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "quelto-model/button_action.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/remote_button.h"
#include "quelto-model/send_input_error.h"

namespace quelto::windows {

// The limits a mapping set's mouse actions obey (the injection's own limits).
inline constexpr std::uint16_t kMaxScrollSteps = 100;
inline constexpr std::uint16_t kMaxMoveDistance = 2000;

// Checks a mapping set: its applications under the application-list rules (their failure
// text carried as UnknownDeliveryState), then each cell in button order, single, double,
// long: chords (1 to 4 keys, none twice), scroll steps 1 to 100, move distance 1 to 2000.
// Stops at the first failure. On success the set comes back with its normalised
// applications, its actions and `enabled` unchanged.
base::Expected<model::ButtonMappings, model::SendInputError> validate_button_bindings(model::ButtonMappings bindings);

// Re-applies the running T1 key mapping after the table changed. Set once by the
// T1 key mapping's owner; until then nothing runs that could pick the bindings up.
using ModelKeyResync = std::function<base::Expected<void, std::string>()>;
void set_model_key_resync(ModelKeyResync resync);

// Validates (the error's display text on failure; the table is untouched), replaces the
// whole table in one step, then re-syncs the model key mapping; its failure text is the
// result, the new set staying installed all the same.
base::Expected<void, std::string> apply_button_bindings(model::ButtonMappings bindings);

// A deep copy of the table: before any apply, no actions, no applications, disabled.
model::ButtonMappings snapshot_button_bindings();

// Bit n for each button of code n with a cell other than `disabled`; 0 when the set is
// disabled.
std::uint64_t bound_buttons_mask(const model::ButtonMappings& bindings);
// The key gate's view of a mask: only the tv and home bits.
inline std::uint64_t home_tv_mask_of(std::uint64_t bound_mask) { return bound_mask & 0xCu; }

model::ButtonActionsCells clone_button_actions(const model::ButtonActionsCells& cells);
// A copy of that button's cells; three `disabled` cells when it has none.
model::ButtonActionsCells lookup_button_actions(const model::ButtonMappings& bindings, model::RemoteButton button);
// The cell of that trigger; `disabled` when the button has no entry. `enabled` is not
// looked at.
model::ButtonAction resolve_gesture_action(const model::ButtonMappings& bindings, model::RemoteButton button,
                                           model::ButtonTrigger trigger);

// The enhanced-keys helper's key codes: 0x80 volume_up, 0x81 volume_down, 0xF1 back;
// every other code is none.
std::optional<model::RemoteButton> button_for_helper_key_code(std::uint16_t code);

// Receivers of every press and release edge of every key path; only ever added.
using ButtonEventListener = std::function<void(const model::ButtonEvent&)>;
void add_button_event_listener(ButtonEventListener listener);
// A copy of the list, so a listener may be added while edges are delivered.
std::vector<ButtonEventListener> button_event_listeners();

// Puts the table, the re-sync hook and the listener list back to their start (tests only).
void reset_button_bindings_for_tests();

}  // namespace quelto::windows
