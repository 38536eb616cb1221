#pragma once
// The gesture recogniser: turns the press and release edges of remote buttons into
// single, double and long gestures, plus auto-repeated singles while a button is held.
// It has no clock of its own: every operation is given the current monotonic time, and the
// owner asks for the earliest pending deadline to know how long it may sleep. Single
// threaded; its owner (a mapping engine, the T1 test, the Q5 loop) holds it.
//
// What is recognised depends only on which cells of a button are bound: a single-only
// button fires at once on press (and may repeat); a button that also has a double or long
// action waits for its release or a timer.

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/remote_button.h"

namespace quelto::windows {

using GestureInstant = base::Clock::Instant;
using GestureDuration = base::Clock::Duration;

inline constexpr GestureDuration kLongPressDelay = std::chrono::milliseconds(550);
inline constexpr GestureDuration kDoublePressWindow = std::chrono::milliseconds(300);
inline constexpr GestureDuration kRepeatStartDelay = std::chrono::milliseconds(350);
inline constexpr GestureDuration kFastRepeatInterval = std::chrono::milliseconds(100);
inline constexpr GestureDuration kBackRepeatInterval = std::chrono::milliseconds(50);

struct ButtonGestureState {
  // Configuration, from the bound cells.
  std::optional<GestureDuration> repeat_interval;  // none: never repeats
  bool single_bound = false;
  bool double_bound = false;
  bool long_bound = false;
  bool single_on_release = false;  // the lock chord: single waits for the release
  // Runtime.
  std::optional<GestureInstant> long_deadline;
  std::optional<GestureInstant> double_deadline;
  std::optional<GestureInstant> repeat_deadline;
  bool held = false;
  bool second_press = false;        // this press started inside an open double window
  bool double_window_open = false;  // released once; a second press is awaited
  bool long_fired = false;          // long fired for the current press

  friend bool operator==(const ButtonGestureState&, const ButtonGestureState&) = default;
};

struct GestureRecognizer {
  // Only buttons with a state; a button without one ignores every edge.
  std::map<model::RemoteButton, ButtonGestureState> states;
};

using ButtonGesture = std::pair<model::RemoteButton, model::ButtonTrigger>;

// The auto-repeat interval of a single-only button: 50 ms for back, 100 ms for the arrows,
// volume, page and delete keys, none for the others.
std::optional<GestureDuration> repeat_interval_for(model::RemoteButton button);

// The initial state of one button; none while the set is disabled or the button has no
// bound cell.
std::optional<ButtonGestureState> gesture_state_for_button(const model::ButtonMappings& mappings,
                                                           model::RemoteButton button);
// Drops every entry (a press in progress too) and builds the states of the 17 buttons.
void build_gesture_recognizer(GestureRecognizer& recognizer, const model::ButtonMappings& mappings);
GestureRecognizer make_gesture_recognizer(const model::ButtonMappings& mappings);

// Zero or one trigger each.
std::vector<model::ButtonTrigger> gesture_button_down(GestureRecognizer& recognizer, model::RemoteButton button,
                                                      GestureInstant now);
std::vector<model::ButtonTrigger> gesture_button_up(GestureRecognizer& recognizer, model::RemoteButton button,
                                                    GestureInstant now);
// Fires what is due, in button order; for one button the window's single, long, repeat.
// A late poll fires one repeat and schedules the next from `now`.
std::vector<ButtonGesture> gesture_poll_deadlines(GestureRecognizer& recognizer, GestureInstant now);
// The earliest armed deadline of all buttons; none when nothing is armed.
std::optional<GestureInstant> next_gesture_deadline(const GestureRecognizer& recognizer);
// Folds the three deadlines of each state, in order, into `earliest`: an armed deadline
// replaces it only when strictly earlier.
template <class States>
std::optional<GestureInstant> fold_gesture_deadlines(const States& states, std::optional<GestureInstant> earliest) {
  for (const auto& [button, s] : states) {
    for (const auto* d : {&s.long_deadline, &s.double_deadline, &s.repeat_deadline}) {
      if (*d && (!earliest || **d < *earliest)) earliest = **d;
    }
  }
  return earliest;
}

// Clears one button's deadlines and runtime flags; its configuration stays.
void clear_gesture_state(ButtonGestureState& state);
void clear_gesture_state(GestureRecognizer& recognizer, model::RemoteButton button);
// The same for every button.
void reset_all_gesture_states(GestureRecognizer& recognizer);

}  // namespace quelto::windows
