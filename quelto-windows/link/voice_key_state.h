#pragma once
// The process-wide flags behind the voice key (F5 on the Xiaomi remotes) and the key gate:
// who guards the voice key and until when, the suppressor's counters, the wake-reconnect
// callback, and the key gate's flags and counters. All of it is lock-free atomics with a
// fixed writer per field; any thread may read. Nothing here starts a thread: the suppressor
// thread, the key gate, the raw-input listener and the link workers write and read these.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "quelto-windows/link/thread_id.h"

namespace quelto::windows {

// How long F5 stays guarded after a guard is lowered.
inline constexpr std::uint64_t kVoiceKeyGraceMs = 250;
// WM_APP + 0x50: makes the suppressor thread re-install its keyboard hook.
inline constexpr std::uint32_t kReinstallVoiceKeyHookMessage = 0x8050;

// Values of VoiceKeySuppressorState::press_state.
inline constexpr std::uint32_t kVoiceKeyNoPress = 0;
inline constexpr std::uint32_t kVoiceKeyPressSwallowed = 1;
inline constexpr std::uint32_t kVoiceKeyPressPassed = 2;

// Whole milliseconds since a process-wide base instant, fixed by the first call, on the
// process-wide default clock (so a test's ManualClock drives it). Every writer of
// voice_key_grace_until and every reader of it use this clock.
std::uint64_t voice_clock_ms();

struct VoiceKeySuppressorState {
  // The suppressor's hook is installed and its message loop runs.
  std::atomic<bool> suppressor_active{false};
  // The suppressor thread's id while its loop runs, else 0.
  std::atomic<OsThreadId> suppressor_thread_id{0};
  // Raised by a link worker for the length of a voice session (set_voice_key_guard).
  std::atomic<bool> voice_key_guard{false};
  // Raised while any worker's link is being set up or re-established (publish_phase).
  std::atomic<bool> link_guard{false};
  // F5 is guarded until this voice_clock_ms value; 0 = no deadline.
  std::atomic<std::uint64_t> voice_key_grace_until{0};
  // kVoiceKeyNoPress, kVoiceKeyPressSwallowed or kVoiceKeyPressPassed.
  std::atomic<std::uint32_t> press_state{kVoiceKeyNoPress};
  // Counters for the life of the process: F5 presses decided, swallowed, passed after the
  // wait, swallowed only after waiting; raw F5 packets seen from the remote.
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::uint64_t> swallowed{0};
  std::atomic<std::uint64_t> leaked{0};
  std::atomic<std::uint64_t> waited_late{0};
  std::atomic<std::uint64_t> raw_remote_f5{0};
};

// The one instance, never destroyed.
VoiceKeySuppressorState& voice_key_suppressor_state();

// What the suppressor's start resets: both guards down, no deadline, no press in progress.
void reset_voice_key_guard_state();
// What the suppressor's release clears: not active, voice guard down, no press in
// progress, no thread id.
void clear_voice_key_suppressor_state();

// Raised at a voice session's start, lowered at its stop (lowering starts the 250 ms tail).
// Raising logs the suppressor_stats line and asks a running suppressor thread to
// re-install its hook.
void set_voice_key_guard(bool active);

// Whether a voice-key edge arriving now is guarded: the voice guard or the link guard is
// up, or the tail deadline is set and not yet reached.
bool voice_key_guarded();

// Wakes the F5 presses waiting for a late guard (wait_for_voice_key_guard). Whoever raises
// link_guard calls it after the store; set_voice_key_guard and set_voice_key_grace_until
// call it themselves.
void voice_key_guard_changed();
// Moves the tail deadline (voice_key_grace_until) and wakes the waits for a guard.
void set_voice_key_grace_until(std::uint64_t until);
// Waits on the process-wide clock until voice_key_guarded() holds (true) or voice_clock_ms()
// has reached `deadline_ms` (false); a guard raised meanwhile wakes it at once.
bool wait_for_voice_key_guard(std::uint64_t deadline_ms);

// The wake-reconnect callback, set once for the life of the process: the first call stores
// `callback` and returns true; later ones release theirs unused and return false.
bool install_platform_event_callback(std::function<void()> callback);
// Calls the wake-reconnect callback; false (nothing called) when none is installed.
bool run_wake_reconnect();

// Posts a thread message (message, both parameters 0); true when posted. This is the seam
// to the thread-messaging port, which installs the real poster; until then the default
// answers false: there is no thread to post to. nullptr restores the default.
using PostThreadMessageFn = std::function<bool(OsThreadId thread_id, std::uint32_t message)>;
void set_post_thread_message(PostThreadMessageFn post);
bool post_thread_message(OsThreadId thread_id, std::uint32_t message);

// The key gate's process-wide values; each has one writer (the gate thread, the Xiaomi
// mapping engine, the phase registry, the raw-input listener or the capture switch).
struct KeyGateState {
  // The gate's hook is installed and its message loop runs.
  std::atomic<bool> gate_active{false};
  // The Xiaomi engine's current bindings are enabled.
  std::atomic<bool> mapping_enabled{false};
  // Bit b: the RemoteButton with code b has an action bound.
  std::atomic<std::uint64_t> bound_mask{0};
  // bound_mask & 0xC: only the tv and home bits.
  std::atomic<std::uint64_t> home_tv_mask{0};
  // Some linked worker's remote is an rc001 or rc003 (written by the phase registry).
  std::atomic<bool> xiaomi_linked{false};
  // Edges swallowed as the remote's; bound remote presses let through. Never reset.
  std::atomic<std::uint64_t> swallowed_edges{0};
  std::atomic<std::uint64_t> leaked_downs{0};
  // Shortcut capture is on, and which virtual keys were down when it was switched on.
  std::atomic<bool> capture_active{false};
  std::array<std::atomic<bool>, 256> held_at_capture_start{};
  // The raw-input listener runs (its writer is the listener; the gate's start clears it).
  std::atomic<bool> listener_active{false};
};

// The one instance, never destroyed.
KeyGateState& key_gate_state();

// Puts every value of this file back to its state at process start: guards, counters,
// flags, the clock's base instant (fixed again by the next use), the wake-reconnect
// callback and the thread-message poster. Tests only; nothing may use the state meanwhile.
void reset_voice_key_state_for_tests();

}  // namespace quelto::windows
