#pragma once
// Keeps the system's protocol chooser (OpenWith.exe of the system folder) off the screen
// around a lock from the remote: when the lock chord runs and the Tv button was pressed
// since the previous lock, a short-lived thread watches for 15 seconds every window that
// another process creates and ends the process of any that belongs to the chooser. Every
// outcome goes to the diagnostic log only; the lock itself goes ahead whatever happens.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "winport/world.h"

namespace quelto::windows {

// OPEN_GUARD_LIFETIME_MS: how long a guard watches after its latest arming.
inline constexpr std::uint64_t kOpenGuardLifetimeMs = 15000;

inline constexpr std::string_view kOpenWithGuardThreadName = "quelto-lock-open-with-guard";

// Whether `image_path` is the protocol chooser: the file "openwith.exe" directly inside the
// system folder `system_directory` (GetSystemDirectoryW's answer). Letter case is ignored
// for ASCII letters only; `/` and `\` separate alike.
bool is_system_protocol_chooser(std::string_view image_path, std::string_view system_directory);

// The guard's process-wide state. One instance serves the process (open_with_guard());
// tests make their own over their own world and clock.
class OpenWithGuard {
 public:
  using LogLine = std::function<void(std::string)>;

  // `log` receives each diagnostic line (the process-wide log when empty).
  OpenWithGuard(winport::World& world, base::Clock& clock, LogLine log = {});
  OpenWithGuard(const OpenWithGuard&) = delete;
  OpenWithGuard& operator=(const OpenWithGuard&) = delete;
  // A guard thread still running keeps the state it needs; the world and the clock must
  // outlive it.
  ~OpenWithGuard();

  // tv_pressed_since_lock: set by the button mapping engine on every Tv press it handles.
  void set_tv_pressed_since_lock();
  bool tv_pressed_since_lock() const;

  // start_open_with_guard: arms the guard for the lock chord, right before the workstation
  // is locked. Blocks at most 500 ms (on the clock) for the guard thread to report.
  void start();

  // open_guard_active: a guard thread is running.
  bool active() const;
  // open_guard_deadline_ms, and the monotonic milliseconds it is compared with (since this
  // guard was made).
  std::uint64_t deadline_ms() const;
  std::uint64_t now_ms() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide guard, over the process-wide world and clock.
OpenWithGuard& open_with_guard();

// The process-wide guard's operations, for the mapping engine (Tv presses) and the lock
// chord of the SendInput backend.
void set_tv_pressed_since_lock();
void start_open_with_guard();

}  // namespace quelto::windows
