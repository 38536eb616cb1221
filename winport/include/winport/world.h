#pragma once
// The simulated world: everything of the Windows machine that Linux cannot give the
// program (windows in the foreground, message boxes, and later radios, remotes, audio
// endpoints and input). One process-wide instance, built from the scenario named by
// QUELTO_SIM_SCENARIO and driven through the control socket named by QUELTO_SIM_CONTROL;
// unit tests build their own instances. Thread-safe. Callbacks arrive on the world's own
// event thread ("quelto-sim-events"), as Windows delivers its notifications.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "base/thread.h"
#include "winport/scenario.h"
#include "winport/shell.h"
#include "winport/system.h"
#include "winport/win_error.h"

namespace quelto::winport {

class BleSim;
class ControlServer;

// HWND; 0 is no window.
using WindowHandle = std::uint64_t;

struct WindowInfo {
  std::string label;  // the program's own windows: "main", "ai-capsule", ...; else empty
  std::string title;
  std::string class_name;
  std::string exe;        // full image path of the owning process
  std::uint32_t pid = 0;  // owning process
  bool external = false;  // belongs to another application

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// A window of this program: its pid and executable filled in.
WindowInfo program_window(std::string label, std::string title);

class World;

// SetWinEventHook(EVENT_SYSTEM_FOREGROUND): while alive, the callback gets each new
// foreground window on the world's event thread. After unhook() (or destruction) returns,
// the callback is not running and never runs again, unless unhook is called from the
// callback itself.
class ForegroundHook {
 public:
  ForegroundHook() = default;
  ForegroundHook(ForegroundHook&& other) noexcept;
  ForegroundHook& operator=(ForegroundHook&& other) noexcept;
  ForegroundHook(const ForegroundHook&) = delete;
  ForegroundHook& operator=(const ForegroundHook&) = delete;
  ~ForegroundHook() { unhook(); }

  void unhook();

 private:
  friend class World;
  ForegroundHook(World* world, std::uint64_t id) : world_(world), id_(id) {}

  World* world_ = nullptr;
  std::uint64_t id_ = 0;
};

struct WorldOptions {
  // Where recordings go; empty: $QUELTO_SIM_DIR, else "sim-<pid>" in the runtime folder.
  std::filesystem::path folder;
  // The clock the simulation's timing runs on; null: the process-wide default clock as it
  // is when the world is built.
  base::Clock* clock = nullptr;
};

class World {
 public:
  using ControlReply = base::Expected<base::json::Object, std::string>;
  using ControlOp = std::function<ControlReply(const base::json::Value& request)>;

  explicit World(Scenario scenario, WorldOptions options = {});
  // A world for tests, from a scenario document.
  static base::Expected<std::unique_ptr<World>, std::string> from_scenario(const base::json::Value& doc,
                                                                           WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The scenario as it stands now (control ops may have changed parts of it).
  Scenario scenario() const;
  WindowsVersion windows_version() const;

  // --- Windows and the foreground -----------------------------------------------------
  // Registers a window; the handle is never 0 and never reused by this world.
  WindowHandle create_window(WindowInfo info);
  // DestroyWindow. When it was the foreground window, the window in the foreground before
  // it takes its place. False when the handle is unknown.
  bool destroy_window(WindowHandle handle);
  std::optional<WindowInfo> window(WindowHandle handle) const;
  // GetForegroundWindow: 0 when no window is in the foreground.
  WindowHandle foreground() const;
  // SetForegroundWindow: false when the handle is unknown.
  bool set_foreground(WindowHandle handle);
  // Replaces the external application's window (the scenario's "foreground" member) and
  // brings the new one to the foreground; returns its handle.
  WindowHandle set_foreground_app(ForegroundApp app);
  ForegroundHook hook_foreground(std::function<void(WindowHandle)> callback);

  // --- Message boxes ------------------------------------------------------------------
  DialogResult show_message_box(MessageBoxRecord box);
  std::vector<MessageBoxRecord> message_boxes() const;

  // --- Bluetooth, device nodes and power notifications (ble_sim.h) ---------------------
  BleSim& ble();
  base::Clock& clock() const;
  // The wording of the system's texts (FormatMessage) in failures of the port.
  MessageLanguage message_language() const;
  void set_message_language(MessageLanguage language);

  // --- Power --------------------------------------------------------------------------
  // Also delivers the power broadcasts of the suspend/resume notifications (power.h).
  void suspend();
  void resume();
  bool suspended() const;

  // The world's folder, created (0700) on first use.
  base::Result<std::filesystem::path> folder();

  // --- Callbacks ----------------------------------------------------------------------
  // Runs `task` on the event thread, after the tasks posted before it.
  void post(std::function<void()> task);

  // --- Control ------------------------------------------------------------------------
  // Registers (or replaces) the handler of `op`. The members of the Object it returns are
  // merged into the {"ok": true} reply; an error becomes {"ok": false, "error": text}.
  void register_control_op(std::string op, ControlOp handler);
  // Answers one request line with one reply line (without the newline).
  std::string handle_control_line(std::string_view line);
  // Serves the control socket at `path` (mode 0600; a stale socket there is replaced),
  // until stop_control() or destruction.
  base::Result<void> serve_control(const std::filesystem::path& path);
  void stop_control();

 private:
  friend class ForegroundHook;

  struct Window {
    WindowInfo info;
  };

  void register_builtin_ops();
  void bring_to_front_locked(WindowHandle handle);
  void notify_foreground_locked();
  void unhook(std::uint64_t id);
  void run_events(base::Receiver<std::function<void()>> receiver);

  const WorldOptions options_;

  mutable std::mutex m_;
  Scenario scenario_;
  std::map<WindowHandle, Window> windows_;
  // Foreground order: the last one is the foreground window.
  std::vector<WindowHandle> z_order_;
  WindowHandle next_handle_ = 0x10010;
  WindowHandle external_window_ = 0;
  std::uint32_t next_external_pid_;
  std::vector<MessageBoxRecord> message_boxes_;
  bool suspended_ = false;
  std::optional<std::filesystem::path> folder_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(WindowHandle)>>> foreground_hooks_;
  std::uint64_t next_hook_id_ = 1;
  std::map<std::string, std::shared_ptr<ControlOp>, std::less<>> control_ops_;

  // The event thread, started with the first task.
  std::mutex events_m_;
  base::Sender<std::function<void()>> events_;
  base::JoinHandle events_thread_;
  std::atomic<std::thread::id> events_thread_id_{};
  // Held by the event thread while it runs a task, so unhook() can wait for a callback
  // in flight.
  std::mutex dispatch_m_;

  std::mutex control_m_;
  std::unique_ptr<ControlServer> control_;

  std::unique_ptr<BleSim> ble_;
};

// The process-wide world: built once from QUELTO_SIM_SCENARIO (the built-in default world
// when unset), serving QUELTO_SIM_CONTROL when set. Never destroyed. Fails, with a message
// naming the file and the member, when the scenario cannot be read or is malformed, or the
// control socket cannot be served; main() reports that and stops.
base::Expected<World*, std::string> start_world();
// The process-wide world; start_world() must have succeeded (a failure here is reported on
// standard error and ends the process).
World& world();

}  // namespace quelto::winport
