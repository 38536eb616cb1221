#pragma once
// The long-lived components the platform object owns, as the platform sees them. Each runs
// threads of its own; releasing the last reference to one stops its threads and joins them
// (in the destructor of the implementation). Implementations come with their subsystems;
// a component this build does not have is simply absent (a null handle).

#include <chrono>
#include <memory>

#include "base/result.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"

namespace quelto::windows {

template <class T>
using PlatformResult = base::Expected<T, model::PlatformError>;

// Controller of one elevated key helper (enhanced keys, G10 takeover).
class KeyHelperController {
 public:
  virtual ~KeyHelperController() = default;
  virtual model::KeyHelperStatus status() const = 0;
  // Stops the helper link and marks it stopped; nothing when it is not running.
  virtual void stop() = 0;
};

// One button-mapping engine (thread quelto-button-mapping-xiaomi or -g10). Release sends
// the engine its shutdown command and joins its thread.
class ButtonMappingEngine {
 public:
  virtual ~ButtonMappingEngine() = default;
};

// The key gate (thread quelto-key-gate). Release clears its process-wide flags, posts
// WM_QUIT to its thread and joins it.
class KeyGate {
 public:
  virtual ~KeyGate() = default;
};

// The multi-remote connection pool with its BLE workers. Release of the pool releases the
// primary worker's handle, which stops that worker.
class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  // The active remote's connection.
  virtual model::ConnectionSnapshot active_connection() const = 0;
  // Sends WakeReconnect to every remote session, primary first; never waits.
  virtual void wake_all() = 0;
  // Gives every worker the time left of one shared deadline to end its session; the last
  // failure reported by a worker, if any.
  virtual PlatformResult<void> shutdown(std::chrono::nanoseconds budget) = 0;
};

// The raw-input listener handle. Release stops a running listener (stop flag, WM_CLOSE to
// its message window) and joins its thread.
class RawInputListener {
 public:
  virtual ~RawInputListener() = default;
};

// The SendInput backend with its status.
class SendInputBackend {
 public:
  virtual ~SendInputBackend() = default;
  virtual model::SendInputStatus status() const = 0;
};

}  // namespace quelto::windows
