/*
 * Turns key chords, mouse clicks, cursor moves and wheel steps into synthetic input through
 * winport, and keeps the backend's status record. Each public operation builds its events and
 * takes the process-wide injection lock for the submission and any clean-up. It then hands a Sent
 * result (the events taken, or a SendInputError) to record_submission, which updates the counters
 * or last error under status_m_ and turns the result into a PlatformResult. A tap sends every down
 * and up in one call, while the held chord sends one event per call with its pauses outside the
 * lock. A partial delivery releases whatever keys or buttons may still be down before it fails.
 */
#include "quelto-windows/input/send_input.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/log_sink.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/input.h"
#include "winport/world.h"

namespace quelto::windows {

namespace {

using model::KeyCode;
using model::SendInputError;
using model::UnknownDeliveryState;

// Every backend's injections, one whole operation at a time (never destroyed: a late
// injection at exit still finds it).
std::mutex& injection_lock() {
  // Allocated and never freed, so its destructor never runs during static destruction.
  static auto* lock = new std::mutex;
  return *lock;
}

// A key the model types by scan code gets the scan-code flag and no virtual key; any other key
// gets its virtual key. The extended and key-up flags are added on top in either case.
winport::Input key_event_to_input(const KeyEvent& event) {
  const model::KeyTyping typing = model::key_typing(event.key);
  winport::KeyboardInput k;
  if (typing.by_scan_code) {
    k.scan = typing.scan_code;
    k.flags = winport::kKeyEventScanCode;
  } else {
    k.vk = model::key_code_to_virtual_key(event.key);
  }
  if (typing.extended) k.flags |= winport::kKeyEventExtendedKey;
  if (event.kind == KeyEventKind::up) k.flags |= winport::kKeyEventKeyUp;
  return k;
}

// Builds the release event for one key; the clean-up paths use it to send ups for keys they only
// know from their down events.
KeyEvent up_of(KeyCode key) { return KeyEvent{KeyEventKind::up, key}; }

// Wraps a text as an unknown-delivery failure, the error used where the system may have taken part
// of the input or the step failed before anything was submitted.
base::Unexpected<SendInputError> delivery_failure(std::string text) {
  return base::fail(SendInputError(UnknownDeliveryState{std::move(text)}));
}

// Virtual key used to test whether the button is already held, and the flags of its down and up
// records.
struct ClickButton {
  std::uint16_t vk;
  std::uint32_t down;
  std::uint32_t up;
};

// Left and double_left share the left button and differ only in the number of records sent; a
// value outside the enum also lands on the left button.
ClickButton click_button(model::MouseClickKind kind) {
  switch (kind) {
    case model::MouseClickKind::right:
      return {winport::kVkRButton, winport::kMouseEventRightDown, winport::kMouseEventRightUp};
    case model::MouseClickKind::middle:
      return {winport::kVkMButton, winport::kMouseEventMiddleDown, winport::kMouseEventMiddleUp};
    case model::MouseClickKind::left:
    case model::MouseClickKind::double_left:
      break;
  }
  return {winport::kVkLButton, winport::kMouseEventLeftDown, winport::kMouseEventLeftUp};
}

// Keeps a cursor coordinate in the int32 range: an old x of 2147483000 plus 2000 becomes
// 2147483647 instead of wrapping.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Does no chord check; callers that need one use the build_ variants.
std::vector<KeyEvent> key_down_events(const model::KeyChord& chord) {
  std::vector<KeyEvent> events;
  for (KeyCode k : chord.keys) events.push_back(KeyEvent{KeyEventKind::down, k});
  return events;
}

std::vector<KeyEvent> key_up_events(const model::KeyChord& chord) {
  std::vector<KeyEvent> events;
  // Reverse order, so for control, shift, s the ups are s, shift, control.
  for (auto it = chord.keys.rbegin(); it != chord.keys.rend(); ++it) events.push_back(up_of(*it));
  return events;
}

// A chord that fails validate_key_chord returns its error and produces no events.
base::Expected<std::vector<KeyEvent>, SendInputError> build_chord_down_events(const model::KeyChord& chord) {
  auto checked = model::validate_key_chord(chord.keys);
  if (!checked) return base::fail(checked.error());
  return key_down_events(*checked);
}

base::Expected<std::vector<KeyEvent>, SendInputError> build_chord_up_events(const model::KeyChord& chord) {
  auto checked = model::validate_key_chord(chord.keys);
  if (!checked) return base::fail(checked.error());
  return key_up_events(*checked);
}

// Only a vector of exactly two keys matches; a third key, or l with both Windows keys, is typed as
// an ordinary chord.
bool is_lock_chord(const std::vector<KeyCode>& keys) {
  if (keys.size() != 2) return false;
  auto windows = [](KeyCode k) { return k == KeyCode::left_windows || k == KeyCode::right_windows; };
  return (keys[0] == KeyCode::l && windows(keys[1])) || (keys[1] == KeyCode::l && windows(keys[0]));
}

// A null clock or world in the options falls back to the process-wide one; both are bound as
// references, so the chosen objects must outlive the backend.
WindowsSendInput::WindowsSendInput(SendInputOptions options)
    : clock_(options.clock != nullptr ? *options.clock : base::default_clock()),
      world_(options.world != nullptr ? *options.world : winport::world()),
      log_(std::move(options.log)),
      arm_open_with_guard_(std::move(options.arm_open_with_guard)) {
  status_.available = true;
}

model::SendInputStatus WindowsSendInput::send_input_status_snapshot() const {
  // Returns a copy taken under status_m_, so a reader never sees a half-updated record.
  std::lock_guard g(status_m_);
  return status_;
}

// --- Shortcut tap and the lock chord ------------------------------------------------------------

PlatformResult<model::SendInputStatus> WindowsSendInput::execute_shortcut(std::vector<KeyCode> keys) {
  // Checked before any chord validation, so the lock chord never reaches SendInput.
  if (is_lock_chord(keys)) return lock_workstation();
  return record_submission("SendInput", send_chord_tap(std::move(keys)));
}

WindowsSendInput::Sent WindowsSendInput::send_chord_tap(std::vector<KeyCode> keys) {
  auto chord = model::validate_key_chord(std::move(keys));
  if (!chord) return base::fail(chord.error());
  // n is the number of downs; the batch is the n downs followed by the n ups, 2n events in all.
  const std::size_t n = chord->keys.size();
  const std::vector<KeyEvent> ups = key_up_events(*chord);
  std::vector<KeyEvent> events = key_down_events(*chord);
  events.insert(events.end(), ups.begin(), ups.end());

  // Held through the submission and the clean-up, so no other operation's events come between a
  // half-delivered chord and its release.
  std::lock_guard injecting(injection_lock());
  const std::size_t accepted = send_key_events(events);
  if (accepted == events.size()) return events.size();
  // Example with control, shift, s (n = 3, 6 events): 2 accepted leaves control and shift down, so
  // shift then control are released. 4 accepted means every down and the first up (s) went
  // through, so the ups from index 4 − 3 = 1 (shift, control) are sent. 0 accepted needs no
  // clean-up. Each clean-up up goes in its own call, and its result is ignored.
  if (accepted > 0 && accepted < n) {
    // Only some downs went through: those keys are down now.
    release_keys_reverse(std::vector<KeyEvent>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(accepted)));
  } else if (accepted >= n) {
    // Every down and some ups: the keys whose up was not delivered.
    release_remaining_ups(std::vector<KeyEvent>(ups.begin() + static_cast<std::ptrdiff_t>(accepted - n), ups.end()));
  }
  // Fails even after the clean-up, reporting how many of the events the system took.
  return base::fail(SendInputError(model::PartialDelivery{accepted, events.size()}));
}

PlatformResult<model::SendInputStatus> WindowsSendInput::lock_workstation() {
  const auto start = clock_.now();
  log("shortcut_execute action=lock_workstation phase=requested method=win32_api");
  // Called before the lock request and without the injection lock, since it may block.
  if (arm_open_with_guard_) arm_open_with_guard_();
  // On success this stays 0, so record_submission counts one batch and no events.
  Sent sent = 0u;
  if (auto locked = winport::lock_work_station(world_); locked) {
    log("shortcut_execute action=lock_workstation phase=completed terminal_result=passed api_request_started=true "
        "elapsed_ms=" +
        std::to_string(elapsed_ms(start)));
  } else {
    log("shortcut_execute action=lock_workstation phase=completed terminal_result=failed error_domain=win32 "
        "error_code=lock_workstation_failed reason=api_rejected retryable=true elapsed_ms=" +
        std::to_string(elapsed_ms(start)));
    // The Win32 code of the refusal becomes text in the UI language and is recorded as the last
    // error under the label "LockWorkStation".
    sent = delivery_failure(windows_error_text(locked.error()));
  }
  return record_submission("LockWorkStation", sent);
}

// --- The held chord -----------------------------------------------------------------------------

base::Expected<void, model::PlatformError> WindowsSendInput::send_key_down(const model::KeyChord& chord) {
  // send_key_down and send_key_up both drop the status record that hold_chord returns and keep
  // only success or the error.
  auto held = hold_chord(chord, KeyEventKind::down);
  if (!held) return base::fail(std::move(held).error());
  return {};
}

base::Expected<void, model::PlatformError> WindowsSendInput::send_key_up(const model::KeyChord& chord) {
  auto released = hold_chord(chord, KeyEventKind::up);
  if (!released) return base::fail(std::move(released).error());
  return {};
}

// Neither paced nor recorded: a refused up fails with a fixed text and leaves the status as it is.
base::Expected<void, model::PlatformError> WindowsSendInput::send_single_key_up(model::KeyCode key) {
  std::lock_guard injecting(injection_lock());
  if (send_key_events({up_of(key)}) == 1) return {};
  return base::fail(model::PlatformError::send_input_failed("SendInput key-up 0/1"));
}

PlatformResult<model::SendInputStatus> WindowsSendInput::hold_chord(const model::KeyChord& chord, KeyEventKind kind) {
  const bool down = kind == KeyEventKind::down;
  auto events = down ? build_chord_down_events(chord) : build_chord_up_events(chord);
  // A refused chord never reached the system: the status stays as it is.
  if (!events) return base::fail(model::PlatformError::send_input_failed(model::format_send_input_error(events.error())));
  // The label follows the direction, and the status records the whole paced sequence as one batch,
  // not each event.
  return record_submission(down ? "SendInput key-down" : "SendInput key-up", send_key_events_paced(*events, kind));
}

WindowsSendInput::Sent WindowsSendInput::send_key_events_paced(const std::vector<KeyEvent>& events, KeyEventKind kind) {
  // A validated chord is never empty; this guards a direct caller passing no events.
  if (events.empty()) return base::fail(SendInputError(model::EmptyChord{}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The pause is outside the lock: other callers' operations run meanwhile.
    if (i > 0) clock_.sleep_for(kHeldChordPace);
    // Taken once per event, so the lock covers one event and its clean-up at a time.
    std::lock_guard injecting(injection_lock());
    if (send_key_events({events[i]}) == 1) continue;
    // Example with downs control, shift, s refused at i = 2: control and shift are down and get
    // ups in reverse, shift then control. With ups s, shift, control refused at i = 1, ups for
    // shift and control are sent again, and the up for s, already delivered, is not.
    if (kind == KeyEventKind::down) {
      release_keys_reverse(std::vector<KeyEvent>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i)));
    } else {
      // The refused up and those not sent yet: their keys are still down. Ups already
      // delivered are not sent again.
      release_remaining_ups(std::vector<KeyEvent>(events.begin() + static_cast<std::ptrdiff_t>(i), events.end()));
    }
    // i is the number of events accepted before the refusal.
    return base::fail(SendInputError(model::PartialDelivery{i, events.size()}));
  }
  return events.size();
}

// Converts every event and submits them in a single call; the result is how many the system
// accepted, which may be fewer than were submitted.
std::size_t WindowsSendInput::send_key_events(const std::vector<KeyEvent>& events) {
  std::vector<winport::Input> inputs;
  inputs.reserve(events.size());
  for (const KeyEvent& e : events) inputs.push_back(key_event_to_input(e));
  return winport::send_input(inputs, world_);
}

void WindowsSendInput::release_keys_reverse(const std::vector<KeyEvent>& delivered_downs) {
  // One call per key, each result ignored: a failed release does not stop the remaining ones.
  for (auto it = delivered_downs.rbegin(); it != delivered_downs.rend(); ++it) (void)send_key_events({up_of(it->key)});
}

void WindowsSendInput::release_remaining_ups(const std::vector<KeyEvent>& ups) {
  for (const KeyEvent& up : ups) (void)send_key_events({up_of(up.key)});
}

// --- Mouse ---------------------------------------------------------------------------------------

PlatformResult<model::SendInputStatus> WindowsSendInput::send_mouse_click(model::MouseClickKind kind) {
  const auto start = clock_.now();
  const std::string kind_name(model::debug_name(kind));
  log("mouse_click phase=requested kind=" + kind_name);
  // The two log lines bracket the click with its duration; target_result is always unknown,
  // because only the submission is observed.
  Sent sent = send_click_inputs(kind);
  log("mouse_click phase=completed kind=" + kind_name + " terminal_result=" + (sent ? "submitted" : "failed") +
      " target_result=unknown elapsed_ms=" + std::to_string(elapsed_ms(start)));
  return record_submission("SendInput mouse click", sent);
}

WindowsSendInput::Sent WindowsSendInput::send_click_inputs(model::MouseClickKind kind) {
  const ClickButton button = click_button(kind);
  // For double_left the 4 records alternate down, up, down, up; every other kind sends down, up.
  const std::size_t records = kind == model::MouseClickKind::double_left ? 4 : 2;
  // The check and the click are one operation: no other click comes between them.
  std::lock_guard injecting(injection_lock());
  // The high bit of the key-state result means the button is currently down; a click then would
  // release the user's own press, so it is skipped and reported as a failure.
  if (winport::get_async_key_state(button.vk, world_) & 0x8000) {
    return delivery_failure("mouse button already held; click skipped");
  }
  const std::size_t accepted = submit_mouse_button_inputs(button.down, button.up, records, false);
  if (accepted == records) return records;
  std::string cleanup = "not_needed";
  // An odd count means the last accepted record was a down: 3 of 4 for a double click leaves the
  // second down without its up, so one up is sent, while 2 of 4 ends on an up and needs nothing.
  if (accepted % 2 == 1) {
    // A down went through without its up.
    cleanup = submit_mouse_button_inputs(button.down, button.up, 1, true) == 1 ? "released" : "release_failed";
  }
  return delivery_failure("mouse click submitted " + std::to_string(accepted) + "/" + std::to_string(records) +
                 " events cleanup=" + cleanup);
}

std::size_t WindowsSendInput::submit_mouse_button_inputs(std::uint32_t down_flag, std::uint32_t up_flag,
                                                         std::size_t records, bool release_only) {
  std::vector<winport::Input> inputs;
  for (std::size_t i = 0; i < records; ++i) {
    winport::MouseInput m;
    // release_only makes every record an up; otherwise even indexes are downs and odd ones are
    // ups.
    m.flags = (release_only || i % 2 == 1) ? up_flag : down_flag;
    inputs.push_back(m);
  }
  const std::size_t accepted = winport::send_input(inputs, world_);
  log("mouse_click phase=submit requested=" + std::to_string(records) + " submitted=" + std::to_string(accepted) +
      " release_only=" + base::bool_text(release_only));
  return accepted;
}

PlatformResult<model::SendInputStatus> WindowsSendInput::send_mouse_move(model::MoveDirection direction,
                                                                         std::uint16_t distance) {
  const auto start = clock_.now();
  const std::string direction_name(model::debug_name(direction));
  log("mouse_move phase=requested direction=" + direction_name + " distance=" + std::to_string(distance));
  Sent sent = move_cursor(direction, distance);
  log("mouse_move phase=completed direction=" + direction_name + " terminal_result=" +
      (sent ? "submitted" : "failed") + " elapsed_ms=" + std::to_string(elapsed_ms(start)));
  return record_submission("SetPhysicalCursorPos", sent);
}

WindowsSendInput::Sent WindowsSendInput::move_cursor(model::MoveDirection direction, std::uint16_t distance) {
  // Zero, or anything above kMaxMouseMove, is refused before any system call.
  if (distance < 1 || distance > kMaxMouseMove) return delivery_failure("mouse amount must be within 1..=2000");
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  // Exactly one axis moves; up and left are negative, because screen y grows downwards.
  switch (direction) {
    case model::MoveDirection::up:
      dy = -static_cast<std::int64_t>(distance);
      break;
    case model::MoveDirection::down:
      dy = distance;
      break;
    case model::MoveDirection::left:
      dx = -static_cast<std::int64_t>(distance);
      break;
    case model::MoveDirection::right:
      dx = distance;
      break;
  }
  // The previous context is read first so it can be restored, and if it cannot be read the move is
  // refused before the thread is changed.
  const auto previous = winport::get_thread_dpi_awareness_context(world_);
  if (!previous) return delivery_failure("cannot read thread DPI awareness context");
  // Per-monitor v2 awareness puts the thread in the per-monitor coordinate space in which the
  // physical cursor position is read and set.
  if (!winport::set_thread_dpi_awareness_context(winport::kDpiAwarenessContextPerMonitorAwareV2, world_)) {
    return delivery_failure("cannot establish physical cursor coordinate context");
  }
  // The lambda holds the injection lock only for the read, the set and the read-back, not during
  // the awareness switch.
  Sent sent = [&]() -> Sent {
    std::lock_guard injecting(injection_lock());
    auto old = winport::get_physical_cursor_pos(world_);
    if (!old) return delivery_failure(windows_error_text(old.error()));
    // The sums are computed in int64 and then clamped, so a position near the int32 edge cannot
    // overflow.
    if (auto set = winport::set_physical_cursor_pos(clamp_i32(old->x + dx), clamp_i32(old->y + dy), world_); !set) {
      return delivery_failure(windows_error_text(set.error()));
    }
    // The read-back only feeds the log with how far the cursor actually went; a failed read-back
    // still counts as success.
    if (auto now = winport::get_physical_cursor_pos(world_)) {
      log("mouse_move phase=observed moved_x=" + std::to_string(static_cast<std::int64_t>(now->x) - old->x) +
          " moved_y=" + std::to_string(static_cast<std::int64_t>(now->y) - old->y));
    }
    // The move counts as one event.
    return 1u;
  }();
  // Only this thread's awareness was switched; it goes back whatever happened.
  (void)winport::set_thread_dpi_awareness_context(*previous, world_);
  return sent;
}

PlatformResult<model::SendInputStatus> WindowsSendInput::send_mouse_wheel(model::ScrollDirection direction,
                                                                          std::uint16_t steps) {
  const auto start = clock_.now();
  const std::string direction_name(model::debug_name(direction));
  // Computed before steps is checked: down with 3 steps gives −3 × 120 = −360, and 0 steps gives 0
  // but is refused below.
  const std::int32_t delta =
      (direction == model::ScrollDirection::up ? 1 : -1) * static_cast<std::int32_t>(steps) * winport::kWheelDelta;
  log("mouse_wheel phase=requested direction=" + direction_name + " steps=" + std::to_string(steps) +
      " delta=" + std::to_string(delta));
  Sent sent = send_wheel_input(steps, delta);
  if (sent) {
    log("mouse_wheel phase=completed terminal_result=submitted direction=" + direction_name +
        " events=" + std::to_string(*sent) + " target_result=unknown elapsed_ms=" + std::to_string(elapsed_ms(start)));
  } else {
    log("mouse_wheel phase=completed terminal_result=failed direction=" + direction_name +
        " error_domain=send_input error_code=wheel_rejected retryable=true elapsed_ms=" +
        std::to_string(elapsed_ms(start)));
  }
  return record_submission("SendInput mouse wheel", sent);
}

WindowsSendInput::Sent WindowsSendInput::send_wheel_input(std::uint16_t steps, std::int32_t delta) {
  if (steps < 1 || steps > kMaxWheelSteps) return delivery_failure("mouse amount must be within 1..=100");
  winport::MouseInput wheel;
  // The signed delta is stored in the unsigned field as its two's-complement bits, so −360 keeps
  // its sign.
  wheel.mouse_data = static_cast<std::uint32_t>(delta);
  wheel.flags = winport::kMouseEventWheel;
  const std::vector<winport::Input> inputs{wheel};
  std::size_t accepted = 0;
  {
    std::lock_guard injecting(injection_lock());
    // The lock covers only the single submission; one wheel record needs no clean-up.
    accepted = winport::send_input(inputs, world_);
  }
  if (accepted < 1) return delivery_failure("mouse wheel submission returned " + std::to_string(accepted) + "/1 events");
  return 1u;
}

// --- Status ---------------------------------------------------------------------------------------

PlatformResult<model::SendInputStatus> WindowsSendInput::record_submission(std::string_view label, const Sent& sent) {
  std::lock_guard g(status_m_);
  // Success adds one batch and the event count (0 for the lock chord) and clears the last error.
  // Failure keeps the counters and sets last_error to the label, a full-width colon and the error
  // text, while the returned error carries the text alone.
  if (sent) {
    ++status_.submitted_batches;
    status_.submitted_events += *sent;
    status_.last_error.reset();
    return status_;
  }
  std::string text = model::format_send_input_error(sent.error());
  status_.last_error = std::string(label) + "：" + text;
  return base::fail(model::PlatformError::send_input_failed(std::move(text)));
}

std::string WindowsSendInput::windows_error_text(std::uint32_t code) const {
  // The Win32 code is turned into an HRESULT before winport formats it in the UI language.
  return winport::win_error(hresult_from_win32(code), world_.ui_language()).text();
}

std::int64_t WindowsSendInput::elapsed_ms(base::Clock::Instant since) const {
  // Measured on the backend's clock, so a test clock sees its own times.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - since).count();
}

void WindowsSendInput::log(std::string line) const { base::log_to(log_, std::move(line)); }

std::shared_ptr<WindowsSendInput> create_send_input_backend(SendInputOptions options) {
  return std::make_shared<WindowsSendInput>(std::move(options));
}

}  // namespace quelto::windows
