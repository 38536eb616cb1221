#pragma once
// The machine the program runs on, as the port's families see it: its windows and the
// foreground, message boxes, its clock, the system's UI language and version. Every port
// operation takes the world it acts on (the process-wide one by default). Here the only
// machine is the simulated one (winport/sim/), which builds the world and drives it; this
// header is all that platform and application code see of it. Thread-safe. Callbacks
// arrive on the world's own event thread ("quelto-sim-events"), as Windows delivers its
// notifications.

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
#include "base/result.h"
#include "base/thread.h"
#include "winport/shell.h"
#include "winport/system.h"
#include "winport/win_error.h"

namespace quelto::winport {


// HWND; 0 is no window.
using WindowHandle = std::uint64_t;

struct WindowInfo {
  std::string label;  // the program's own windows: "main", "ai-capsule", ...; else empty
  std::string title;
  std::string class_name;
  std::string exe;        // full image path of the owning process
  std::uint32_t pid = 0;  // owning process
  bool external = false;  // belongs to another application
  // Window state as ShowWindow leaves it (window_show.h).
  bool visible = true;
  bool minimized = false;
  std::uint32_t ex_style = 0;   // GWL_EXSTYLE
  WindowHandle owner = 0;  // GetWindow(GW_OWNER): the window a dialog or pop-up belongs to; 0: none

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
  virtual ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // RtlGetVersion's triple.
  virtual WindowsVersion windows_version() const = 0;
  // The wording of the system's texts (FormatMessage): the user's UI language.
  virtual MessageLanguage ui_language() const = 0;
  virtual base::Clock& clock() const = 0;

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
  ForegroundHook hook_foreground(std::function<void(WindowHandle)> callback);
  // The top-level windows in EnumWindows' order: the foreground window first, down the
  // foreground order, then those never brought forward (window_show.cpp).
  std::vector<WindowHandle> windows_top_down() const;
  // Changes a window's state under the world's lock; false for an unknown handle.
  bool update_window(WindowHandle handle, const std::function<void(WindowInfo&)>& change);
  // The title changes (SetWindowTextW, as the window's own program does it): false when
  // the handle is unknown.
  bool set_window_title(WindowHandle handle, std::string title);
  // GetLastActivePopup: the newest window still open that `handle` owns, else `handle`
  // itself (also for an unknown handle).
  WindowHandle last_active_popup(WindowHandle handle) const;

  // --- Message boxes ------------------------------------------------------------------
  virtual DialogResult show_message_box(MessageBoxRecord box) = 0;

  // The world's folder, created (0700) on first use.
  base::Result<std::filesystem::path> folder();

  // --- Callbacks ----------------------------------------------------------------------
  // Runs `task` on the event thread, after the tasks posted before it.
  void post(std::function<void()> task);

 protected:
  explicit World(WorldOptions options);

  // Ends the event thread once the tasks posted so far have run; the simulation calls it
  // before its own parts, which those tasks use, are destroyed.
  void stop_events();
  void bring_to_front_locked(WindowHandle handle);
  void notify_foreground_locked();
  // Called after create_window() has registered a window, without the world's lock.
  virtual void window_created(WindowHandle, const WindowInfo&) {}

  const WorldOptions options_;

  struct Window {
    WindowInfo info;
    std::uint32_t thread_id = 0;  // GetWindowThreadProcessId's thread
  };

 public:
  // The thread GetWindowThreadProcessId names for a window of `info`'s process created now:
  // the calling thread for this program's windows, else the other process's own thread.
  static std::uint32_t creating_thread(const WindowInfo& info);
  // GetWindowThreadProcessId's thread; 0 for an unknown window.
  std::uint32_t window_thread(WindowHandle handle) const;

 protected:

  mutable std::mutex m_;
  std::map<WindowHandle, Window> windows_;
  // Foreground order: the last one is the foreground window.
  std::vector<WindowHandle> z_order_;
  WindowHandle next_handle_ = 0x10010;

 private:
  friend class ForegroundHook;

  void unhook(std::uint64_t id);
  void run_events(base::Receiver<std::function<void()>> receiver);

  std::optional<std::filesystem::path> folder_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(WindowHandle)>>> foreground_hooks_;
  std::uint64_t next_hook_id_ = 1;

  // The event thread, started with the first task.
  std::mutex events_m_;
  base::Sender<std::function<void()>> events_;
  base::JoinHandle events_thread_;
  std::atomic<std::thread::id> events_thread_id_{};
  // Held by the event thread while it runs a task, so unhook() can wait for a callback
  // in flight.
  std::mutex dispatch_m_;
};

// The process-wide world (the simulation builds it at process entry; a failure to build it
// is reported on standard error and ends the process).
World& world();

}  // namespace quelto::winport
