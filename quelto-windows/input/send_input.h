#pragma once
// The SendInput backend: shortcut taps, the dictation chord held while the voice key is down,
// mouse clicks, cursor moves and wheel steps as synthetic input on the desktop, with the
// status record (counters and the last error) that the front end and the diagnostic report
// show. Every path that types or clicks goes through one of these.
//
// Operations run on the caller's thread and block until the system has taken or refused
// the input (the held chord also for its pauses). Operations of every backend in the
// process are serialised as whole operations under one process-wide lock: a tap, a click, a
// wheel step, a cursor move, one event of the held chord, each with its clean-up. The lock
// is never held across the held chord's pauses or while the status is updated, and never
// while the open-with guard is armed. A low-level keyboard hook procedure must not call
// these: its event is being delivered under that lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/button_action.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_code.h"
#include "quelto-model/send_input_error.h"
#include "quelto-windows/ble/session_teardown.h"
#include "quelto-windows/platform/components.h"

namespace quelto::winport {
class World;
}

namespace quelto::windows {

// The pause between two events of the held chord.
inline constexpr std::chrono::milliseconds kHeldChordPace{80};

inline constexpr std::uint16_t kMaxMouseMove = 2000;
inline constexpr std::uint16_t kMaxWheelSteps = 100;

// One key transition.
enum class KeyEventKind : std::uint8_t { down = 0, up = 1 };
struct KeyEvent {
  KeyEventKind kind = KeyEventKind::down;
  model::KeyCode key = model::KeyCode::control;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The chord's downs in its order, and its ups in reverse order.
std::vector<KeyEvent> key_down_events(const model::KeyChord& chord);
std::vector<KeyEvent> key_up_events(const model::KeyChord& chord);

// The same after the chord check (no keys, more than 4, a key twice).
base::Expected<std::vector<KeyEvent>, model::SendInputError> build_chord_down_events(const model::KeyChord& chord);
base::Expected<std::vector<KeyEvent>, model::SendInputError> build_chord_up_events(const model::KeyChord& chord);

// Whether `keys` is Windows+L (l with left_windows or right_windows, either order), which
// locks the session instead of being typed.
bool is_lock_chord(const std::vector<model::KeyCode>& keys);

using InputLog = std::function<void(std::string)>;

struct SendInputOptions {
  base::Clock* clock = nullptr;     // null: the process-wide clock (pauses, elapsed_ms)
  winport::World* world = nullptr;  // null: the process-wide world
  InputLog log;                     // empty: the diagnostic log
  // Arms the open-with guard; called right before a lock chord locks the session (it may
  // block for a while). Empty: nothing is armed.
  std::function<void()> arm_open_with_guard;
};

class WindowsSendInput final : public SendInputBackend, public ChordKeys {
 public:
  // Available, no batches, no events, no last error.
  explicit WindowsSendInput(SendInputOptions options = {});
  WindowsSendInput(const WindowsSendInput&) = delete;
  WindowsSendInput& operator=(const WindowsSendInput&) = delete;

  model::SendInputStatus send_input_status_snapshot() const override;

  // A tap of the chord: its 2n events in one SendInput call (label "SendInput"); a partial
  // delivery releases what may still be down and fails. The lock chord locks the session
  // (label "LockWorkStation", 0 events).
  PlatformResult<model::SendInputStatus> execute_shortcut(std::vector<model::KeyCode> keys) override;
  // A click (2 events, 4 for double_left); refused while that button is already down.
  PlatformResult<model::SendInputStatus> send_mouse_click(model::MouseClickKind kind) override;
  // Moves the physical cursor (1 event), in the per-monitor coordinate space.
  PlatformResult<model::SendInputStatus> send_mouse_move(model::MoveDirection direction,
                                                         std::uint16_t distance) override;
  // One wheel record of steps × 120 (1 event).
  PlatformResult<model::SendInputStatus> send_mouse_wheel(model::ScrollDirection direction,
                                                          std::uint16_t steps) override;

  // The held chord, one key per SendInput call with kHeldChordPace between them: downs in
  // the chord's order ("SendInput key-down"), ups in reverse order ("SendInput key-up"). A
  // chord that fails its check is refused without touching the status. A refused event
  // releases every key of the chord still down (one call each, ups already delivered are
  // not sent again) and fails with the partial delivery.
  base::Expected<void, model::PlatformError> send_key_down(const model::KeyChord& chord) override;
  base::Expected<void, model::PlatformError> send_key_up(const model::KeyChord& chord) override;
  // One key-up event in one SendInput call; the status is not touched.
  base::Expected<void, model::PlatformError> send_single_key_up(model::KeyCode key) override;

 private:
  using Sent = base::Expected<std::size_t, model::SendInputError>;

  PlatformResult<model::SendInputStatus> hold_chord(const model::KeyChord& chord, KeyEventKind kind);
  PlatformResult<model::SendInputStatus> lock_workstation();
  Sent send_chord_tap(std::vector<model::KeyCode> keys);
  Sent send_key_events_paced(const std::vector<KeyEvent>& events, KeyEventKind kind);
  Sent send_click_inputs(model::MouseClickKind kind);
  Sent move_cursor(model::MoveDirection direction, std::uint16_t distance);
  Sent send_wheel_input(std::uint16_t steps, std::int32_t delta);

  // One SendInput call for the events; how many the system took.
  std::size_t send_key_events(const std::vector<KeyEvent>& events);
  void release_keys_reverse(const std::vector<KeyEvent>& delivered_downs);
  void release_remaining_ups(const std::vector<KeyEvent>& ups);
  std::size_t submit_mouse_button_inputs(std::uint32_t down_flag, std::uint32_t up_flag, std::size_t records,
                                         bool release_only);

  PlatformResult<model::SendInputStatus> record_submission(std::string_view label, const Sent& sent);
  std::string windows_error_text(std::uint32_t code) const;
  std::int64_t elapsed_ms(base::Clock::Instant since) const;
  void log(std::string line) const;

  base::Clock& clock_;
  winport::World& world_;
  InputLog log_;
  std::function<void()> arm_open_with_guard_;

  mutable std::mutex status_m_;
  model::SendInputStatus status_;
};

// The platform's backend (the starter create_send_input).
std::shared_ptr<WindowsSendInput> create_send_input_backend(SendInputOptions options = {});

}  // namespace quelto::windows
