#pragma once
// The key gate: thread "quelto-key-gate" with a global low-level keyboard hook. It swallows
// the keyboard events Windows makes from the Xiaomi remote's own keys (told from the
// computer's keyboard by the raw-input listener's "just seen" stamps, waiting up to 60 ms
// for a stamp) and hands them to the Xiaomi mapping engine as button edges; it hosts
// shortcut capture, which takes every physical key press out of the input stream while on
// and reports it as a KeyCode (or as a key that has none); and it gives the T1 and Q5 key
// filters (t1_consumer_key_filter, t1_search_key_filter) the first look at each event.
// Its flags and counters are the process-wide KeyGateState (link/voice_key_state.h).
//
// Shortcut capture, for the application's commands and capture-event thread:
//   set_shortcut_capture_sink(sink)       once, at start: where captured keys go
//   begin_shortcut_capture()              start_shortcut_capture: capture on, or the
//                                         refusal text while the gate's hook is not installed
//   set_shortcut_capture_active(true)     the same as a bool (false: refused)
//   set_shortcut_capture_active(false)    stop_shortcut_capture; always true
// The sink is called on the gate thread for every captured press and release and must not
// wait (offer the key to a bounded queue and drop it when full).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread.h"
#include "quelto-model/key_code.h"
#include "quelto-windows/link/message_loop_stop.h"
#include "quelto-windows/platform/components.h"

namespace quelto::windows {

// How long a keyboard event of a bound remote key waits for the remote's own report.
inline constexpr std::uint64_t kKeyGateCorrelationWaitMs = 60;
// The hook is re-installed this often (Windows drops hooks that were slow once).
inline constexpr std::uint32_t kKeyGateReinstallMs = 10'000;
// How long start_key_gate waits for the hook to be in place.
inline constexpr std::uint64_t kKeyGateStartWaitMs = 500;

// Receives each captured key: (pressed, key). The key is nullopt for a key without a
// KeyCode, which cannot be recorded: it is reported all the same, so the recorder can say so
// at once. Set once for the life of the process.
using ShortcutCaptureSink = std::function<void(bool pressed, std::optional<model::KeyCode> key)>;

// Stores the sink when none is stored yet (true); otherwise `sink` is released unused.
bool set_shortcut_capture_sink(ShortcutCaptureSink sink);

// Switches shortcut capture. On: false, and capture stays off, while the gate's hook is not
// installed; otherwise notes the keys held now (they are left alone until released once)
// and switches capture on. Off: always true. Any thread.
bool set_shortcut_capture_active(bool on);

// The refusal of shortcut capture while the gate's hook is not installed.
inline constexpr std::string_view kShortcutCaptureGateUnavailableText = "键盘保护钩子尚未就绪，请稍后重试";

// set_shortcut_capture_active(true), with kShortcutCaptureGateUnavailableText for false.
base::Expected<void, std::string> begin_shortcut_capture();

// The KeyCode of a key event, or nullopt for keys without one (numeric keypad, F13, ...).
// The generic Shift, Control and Alt resolve to their sided names.
std::optional<model::KeyCode> virtual_key_to_key_code(std::uint32_t vk, std::uint32_t scan, bool extended);

// One event as the hook procedure gets it (wParam and KBDLLHOOKSTRUCT).
struct KeyGateEvent {
  std::uint32_t message = 0;
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
};

// The hook's decision for one event (nCode >= 0): true to swallow it. Runs the filters,
// capture and the remote attribution with the calling thread's decision and capture
// tables; the gate thread is its only caller outside tests.
bool key_gate_decide(const KeyGateEvent& event);

// The running gate: its thread and the id it reported (0: none).
class KeyGateThread final : public KeyGate {
 public:
  KeyGateThread(base::StoppableThread thread, std::uint32_t thread_id);
  // stop_key_gate: capture and the gate flag off, WM_QUIT to the thread (when it reported an
  // id), then the join.
  ~KeyGateThread() override;

  std::uint32_t thread_id() const { return thread_id_; }

 private:
  base::StoppableThread thread_;
  std::uint32_t thread_id_;
};

// start_key_gate: resets the gate's inputs (capture, bindings, link and listener flags, the
// 17 claims), starts the thread in message_loop_world() (link/thread_message_port.h), waits
// for its id and then at most 500 ms for the hook.
// Never fails: a thread that could not install its hook ends, and gate_active stays false.
std::shared_ptr<KeyGateThread> start_key_gate();

// Empties the capture sink's cell and the calling thread's tables (tests only).
void reset_key_gate_cells_for_tests();

}  // namespace quelto::windows
