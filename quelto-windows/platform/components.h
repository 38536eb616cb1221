#pragma once
// The long-lived components the platform object owns, as the platform sees them. Each runs
// threads of its own; releasing the last reference to one stops its threads and joins them
// (in the destructor of the implementation). Implementations come with their subsystems;
// a component this build does not have is simply absent (a null handle).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quelto-model/button_action.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/keys/engine_message.h"

namespace quelto::windows {

template <class T>
using PlatformResult = base::Expected<T, model::PlatformError>;

// What one start of an elevated key helper needs (quelto-windows/keys/enhanced_keys.h).
struct KeyHelperStart {
  std::string runtime_path;  // the component's runtime ("remote-runtime/pythonw.exe")
  std::string script_path;   // the helper script below "remote-keys"
  EngineSender queue;        // where held-key sets go
  std::function<bool()> present;  // whether the remote this helper serves is there
  bool takeover = false;     // the takeover protocol (G10, Q5) instead of the enhanced keys'
  bool q5_mode = false;      // Q5 texts and "q5 " report lines (only with `takeover`)
};

// Controller of one elevated key helper (enhanced keys, G10 and Q5 takeovers).
class KeyHelperController {
 public:
  virtual ~KeyHelperController() = default;
  virtual model::KeyHelperStatus status() const = 0;
  // Stops the helper link and marks it stopped; nothing when it is not running. Never
  // waits for an elevation prompt: a start waiting on one then starts no link.
  virtual void stop() = 0;
  // Launches the helper elevated and runs its link; success also when a link of this
  // controller is still running or another start waits on the elevation prompt. The
  // failure is the text shown to the user.
  virtual base::Expected<void, std::string> start(KeyHelperStart start) {
    (void)start;
    return base::fail(std::string("the key helper is not available in this build"));
  }
  // Shows a failure of the caller's own (phase "failed", the text, not running).
  virtual void record_failure(const std::string& detail) { (void)detail; }
};

// One button-mapping engine (thread quelto-button-mapping-xiaomi or -g10). Release sends
// the engine its shutdown command and joins its thread.
// The defaults are the answers of an engine without a thread.
class ButtonMappingEngine {
 public:
  virtual ~ButtonMappingEngine() = default;
  // A further sending end of the engine's channel; its sends fail once the engine stopped
  // (and always, for an engine without a thread).
  virtual EngineSender sender() const { return {}; }
  // Replaces the engine's mapping set in place (the Xiaomi engine publishes the key gate's
  // mapping flag and masks) and has the engine rebuild from it; never waits, never refused.
  virtual void install_mappings(model::ButtonMappings mappings) { (void)mappings; }
  // A copy of the engine's mapping set.
  virtual model::ButtonMappings mappings() const { return {}; }
  // A scene switch: the engine refuses it while a gesture is under way, else runs `commit`
  // and installs the set. Waits for the engine's answer a bounded time.
  virtual base::Expected<void, std::string> request_scene(model::ButtonMappings mappings, SceneCommit commit) {
    (void)mappings;
    (void)commit;
    return base::fail(std::string("按键引擎已停止"));
  }
  // The engine's status with the key gate's flags and counters.
  virtual model::KeyGateStatus status() const { return {}; }
  // Receivers of every merged press and release edge, and of every recognised gesture;
  // called on the engine thread, only ever added.
  virtual void add_edge_sink(std::function<void(const model::ButtonEvent&)> sink) { (void)sink; }
  virtual void add_gesture_sink(std::function<void(const model::FiredGesture&)> sink) { (void)sink; }
};

// The key gate (thread quelto-key-gate). Release clears its process-wide flags, posts
// WM_QUIT to its thread and joins it.
class KeyGate {
 public:
  virtual ~KeyGate() = default;
};

// The multi-remote connection pool with its BLE workers. Release of the pool releases the
// primary worker's handle, which stops that worker. Every operation may be called from any
// thread; those that ask a worker for something wait at most 30 s for its reply. The
// defaults are the answers of a pool that has no workers.
class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  // The active remote's connection: the selected pooled remote in multi-remote mode when it
  // is still pooled, otherwise the primary session.
  virtual model::ConnectionSnapshot active_connection() const = 0;
  // The mode flag and the pooled remotes with their connections, in pool order.
  virtual model::MultiRemoteSnapshot pool_snapshot() const { return {}; }
  // The same as compact JSON text, members in the record's order ({"enabled","devices":
  // [{"id","connection"}]}); "null" when it cannot be written.
  virtual std::string pool_snapshot_json() const { return R"({"enabled":false,"devices":[]})"; }
  // The mode flag, read under the pool's lock.
  virtual bool multi_remote_enabled() const { return false; }
  // Hands the device to the session that serves it and waits for the worker's connect.
  virtual PlatformResult<model::ConnectionSnapshot> connect(std::string device_id) {
    (void)device_id;
    return base::fail(model::PlatformError::ble_worker_unavailable());
  }
  // Has the session adopt the saved remote; it reconnects on its own.
  virtual PlatformResult<model::ConnectionSnapshot> restore_saved(std::string device_id) {
    (void)device_id;
    return base::fail(model::PlatformError::ble_worker_unavailable());
  }
  // Disconnects the current remote: the selected one in multi-remote mode, else the primary.
  virtual PlatformResult<model::ConnectionSnapshot> disconnect_all() {
    return base::fail(model::PlatformError::ble_worker_unavailable());
  }
  // Disconnects one pooled remote; the snapshot is that session's after the disconnect.
  virtual PlatformResult<model::ConnectionSnapshot> disconnect_device(std::string device_id) {
    (void)device_id;
    return base::fail(model::PlatformError::ble_worker_unavailable());
  }
  // The user's mode switch: switching on is always refused in this edition; switching off
  // is refused while a remote streams or drains, or while remotes are pooled.
  virtual PlatformResult<void> set_multi_connection(bool enabled) {
    (void)enabled;
    return base::fail(model::PlatformError::ble_worker_unavailable());
  }
  // Whether a session with a remote of this model is ready, streaming or draining.
  virtual bool model_connected(model::RemoteModel model) const {
    (void)model;
    return false;
  }
  // T1/Q5 push-to-talk from the user interface, for the active session's worker.
  virtual PlatformResult<void> set_t1_voice_active(bool active) {
    (void)active;
    return base::fail(model::PlatformError::ble_worker_unavailable());
  }
  // Sends WakeReconnect to every remote session, primary first; never waits.
  virtual void wake_all() = 0;
  // Gives every worker the time left of one shared deadline to end its session; the last
  // failure reported by a worker, if any.
  virtual PlatformResult<void> shutdown(std::chrono::nanoseconds budget) = 0;
  // The release at process exit: stops every worker, primary first, waiting a bounded time
  // for each thread. Holders of the pool that outlive the platform (the voice-key wake
  // callback) then find workers that take no more requests.
  virtual void release_at_exit() {}
};

// The raw-input listener handle. Release stops a running listener (stop flag, WM_CLOSE to
// its message window) and joins its thread.
class RawInputListener {
 public:
  virtual ~RawInputListener() = default;
  // Starts the listener thread and waits (at most 5 s, then 2 s for its end) until it has
  // bound the remote's HID interface or is awaiting it: the status then, or the raw-input
  // failure.
  virtual PlatformResult<model::RawInputStatus> start_listener() = 0;
  // Stops a running listener (at most 2 s for its thread): the status after it.
  virtual PlatformResult<model::RawInputStatus> stop_listener() = 0;
};

// The failure of a SendInput operation without a backend behind it.
inline model::PlatformError send_input_backend_unavailable() {
  return model::PlatformError::send_input_failed("SendInput backend is unavailable");
}

// The SendInput backend with its status. Each operation runs on the caller's thread, blocks
// until the system has taken or refused the input, and answers the status after it or the
// SendInput failure (also kept as the status's lastError). The defaults are the answers of a
// backend that is not there.
class SendInputBackend {
 public:
  virtual ~SendInputBackend() = default;
  // A copy of the status, taken under its lock.
  virtual model::SendInputStatus send_input_status_snapshot() const = 0;
  // Presses and releases the chord's keys in one submission; the lock chord (Windows+L)
  // locks the session instead.
  virtual PlatformResult<model::SendInputStatus> execute_shortcut(std::vector<model::KeyCode> keys) {
    (void)keys;
    return base::fail(send_input_backend_unavailable());
  }
  virtual PlatformResult<model::SendInputStatus> send_mouse_click(model::MouseClickKind kind) {
    (void)kind;
    return base::fail(send_input_backend_unavailable());
  }
  // Moves the cursor by `distance` physical pixels (1 to 2000).
  virtual PlatformResult<model::SendInputStatus> send_mouse_move(model::MoveDirection direction,
                                                                 std::uint16_t distance) {
    (void)direction;
    (void)distance;
    return base::fail(send_input_backend_unavailable());
  }
  // Turns the wheel by `steps` notches (1 to 100).
  virtual PlatformResult<model::SendInputStatus> send_mouse_wheel(model::ScrollDirection direction,
                                                                  std::uint16_t steps) {
    (void)direction;
    (void)steps;
    return base::fail(send_input_backend_unavailable());
  }
};

}  // namespace quelto::windows
