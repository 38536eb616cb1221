#pragma once
// The desktop shell stand-in: a loopback HTTP server that serves the embedded front end
// and the command bridge to browser windows, plus the window host (windows, tray, event
// loop). The application builds it from the context record with its handlers, then hands
// the main thread to run().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "shell/bridge_script.h"
#include "shell/context.h"
#include "shell/handlers.h"
#include "shell/ipc.h"
#include "shell/plugin_commands.h"
#include "shell/tray.h"
#include "shell/window_host.h"
#include "shell/control_op.h"
#include "winport/world.h"

namespace quelto::shell {

// The per-user port: 17931 + uid % 2000, so the origin (and the browser's storage for it)
// stays the same from one start to the next.
std::uint16_t per_user_port(unsigned uid);

struct ShellOptions {
  // Where "Quelto/shell-endpoint.json" and the browser profile "Quelto/browser" go; empty:
  // no endpoint file and no browser.
  std::filesystem::path local_app_data;
  // 0: any free port. A fixed port that is taken is logged and replaced by a free one.
  std::uint16_t port = 0;
  // The browser program that shows windows; nullopt: windows exist only as state.
  std::optional<std::string> browser;
  bool browser_as_root = false;
  CloudBases cloud = default_cloud_bases();
  // The MCP client's mcp_config.json, handed to the page by the bootstrap script; empty: the
  // page cannot open or reveal the file.
  std::string mcp_config_path;
  // Where the shell.* operations of the world's control socket go; null: nowhere.
  ControlOpSink control_ops;
  // Called on the main thread when a window is shown (created visible, or shown later) and
  // no browser shows windows, with its label and a fresh one-time URL that opens it: how a
  // window is shown without a display. Null: such windows exist only as state.
  std::function<void(const std::string& label, const std::string& url)> shown_without_browser;
  base::Clock* clock = nullptr;       // null: the process-wide clock
  winport::World* world = nullptr;    // null: the process-wide world

  // LOCALAPPDATA, QUELTO_SHELL_PORT (else the per-user port), QUELTO_SHELL_BROWSER with
  // DISPLAY / WAYLAND_DISPLAY, and the cloud base addresses.
  static ShellOptions from_environment();
};

class Shell;
using SetupHook = std::function<base::Result<void>(Shell&)>;

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // --- Event loop -------------------------------------------------------------------------
  // Runs on the calling thread, which becomes the main thread: creates the windows the
  // configuration creates at start, calls the setup hook once, lets application commands
  // through, then serves until an exit is requested. The run-event handler sees the exit
  // request, then the shell closes its browsers, then the handler sees `exit`. Returns the
  // requested exit code, or the setup hook's error (already written to standard error).
  base::Result<int> run(RunEventHandler handler);
  // Asks the loop to end with `code` (any thread).
  void request_exit(int code);
  // Runs `task` on the main thread later (any thread); false once the loop has ended.
  bool post(std::function<void()> task);
  // The shell's own clean-up: closes the browsers it started and removes its endpoint file
  // (when it still names this process). Safe to call more than once.
  void cleanup();
  // Application commands held so far go to the dispatcher (run() does this after setup).
  void complete_setup();

  // --- Windows (called from any thread; carried over to the main thread) ---------------------
  base::Result<WindowState> create_window(const WindowConfig& config);
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<WindowState> windows() const;
  base::Result<void> show(std::string_view label);
  base::Result<void> hide(std::string_view label);
  base::Result<void> set_focus(std::string_view label);
  base::Result<bool> is_visible(std::string_view label);
  base::Result<winport::WindowHandle> native_handle(std::string_view label);
  // A close request as the window's close button makes it: the window-event handler may
  // prevent it; otherwise the window is destroyed.
  void request_close(std::string_view label);
  // A fresh one-time URL that opens the window `label` in a browser.
  base::Result<std::string> open_url(std::string_view label);
  // Destroys the window without a close request (its procedure sees WM_NCDESTROY).
  base::Result<void> destroy_window(std::string_view label);

  // --- Monitors and window geometry (window_host.h; carried over to the main thread) ------
  std::vector<winport::MonitorInfo> available_monitors() const;
  std::optional<winport::MonitorInfo> primary_monitor() const;
  base::Result<std::optional<winport::MonitorInfo>> current_monitor(std::string_view label);
  base::Result<PhysicalPosition> outer_position(std::string_view label);
  base::Result<Size> inner_size(std::string_view label);
  base::Result<double> scale_factor(std::string_view label);
  base::Result<void> set_position(std::string_view label, LogicalPosition position);
  base::Result<void> set_size(std::string_view label, double width, double height);
  // The handler runs on the main thread after each move of the window.
  base::Result<void> on_window_moved(std::string_view label, MoveHandler handler);

  // --- Window timers ------------------------------------------------------------------------
  // SetTimer(window, id, elapse): every `elapse_ms` the main thread's message pump hands the
  // window's procedure WM_TIMER with wParam `id` (a thread timer of messages.h underneath).
  // A second call for the same window and id replaces the first. Carried over to the main
  // thread.
  base::Result<void> set_window_timer(winport::WindowHandle window, std::uint64_t id, std::uint32_t elapse_ms);
  // KillTimer(window, id): false when there is no such timer.
  bool kill_window_timer(winport::WindowHandle window, std::uint64_t id);

  // --- Tray -------------------------------------------------------------------------------
  base::Result<void> add_tray(TrayConfig config);
  base::Result<void> set_tray_tooltip(std::string_view id, std::string tooltip);
  std::optional<TraySnapshot> tray(std::string_view id) const;
  // A press and release of `button` on the tray icon, handled on the main thread.
  base::Result<void> tray_click(MouseButton button);
  // A choice of the tray menu item `id`, handled on the main thread.
  base::Result<void> tray_menu(std::string_view id);

  // --- Events and state ---------------------------------------------------------------------
  // Sends an event to every window's stream, or to those of `target`. False when the
  // name cannot be sent.
  bool emit(std::string_view name, std::string_view json, std::optional<std::string_view> target = std::nullopt);
  std::optional<Theme> app_theme() const;
  // Sets the application theme of every window (none: follow the system).
  void set_app_theme(std::optional<Theme> theme);
  std::vector<OpenerAction> opener_actions() const;

  const Context& context() const;
  std::string origin() const;
  std::uint16_t port() const;
  std::filesystem::path endpoint_file() const;  // empty when there is none

  struct Impl;

 private:
  friend class ShellBuilder;
  explicit Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
};

class ShellBuilder {
 public:
  ShellBuilder& on_page_load(PageLoadHandler handler);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  // A window's page has gone or was replaced (EventHub::release); on a server thread.
  ShellBuilder& on_page_gone(PageGoneHandler handler);
  ShellBuilder& invoke_handler(Dispatcher dispatcher);
  // The commands that read less of a call's body than the shell does.
  ShellBuilder& call_body_limits(CallBodyLimits limits);

  // Starts serving (the HTTP server); windows come with run().
  base::Result<std::unique_ptr<Shell>> build(Context context, ShellOptions options);

 private:
  PageLoadHandler page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  PageGoneHandler page_gone_;
  Dispatcher dispatcher_;
  CallBodyLimits body_limits_;
};

}  // namespace quelto::shell
