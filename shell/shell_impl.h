#pragma once
// The inside of Shell, shared by shell.cpp and control_ops.cpp. Not for other users.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/app_calls.h"
#include "shell/browser.h"
#include "shell/event_hub.h"
#include "shell/main_loop.h"
#include "shell/plugin_commands.h"
#include "shell/server.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "shell/window_host.h"

namespace quelto::shell {

struct Shell::Impl final : ServerDelegate, std::enable_shared_from_this<Shell::Impl> {
  Impl(Context context, ShellOptions options);
  ~Impl() override;

  // ServerDelegate
  std::optional<std::string> label_for_token(std::string_view token) override;
  std::optional<OpenTarget> take_open_code(std::string_view code) override;
  void page_load(PageLoadEvent event) override;
  void invoke(std::string command, std::string label, Payload args, Reply reply) override;
  std::optional<CallBodyLimit> call_body_limit(std::string_view command) override;
  std::string bridge_script() override;

  // Main-thread steps.
  base::Result<WindowState> create_window_here(const WindowConfig& config);
  bool close_window_here(const std::string& label);
  void destroy_window_here(const std::string& label);
  void rewrite_endpoint_file();
  void remove_endpoint_file();
  // Hands a fresh open URL of `label` to shown_without_browser, when there is no browser.
  void show_without_browser(const std::string& label);

  void register_control_ops();
  // Main-thread steps of the window timers.
  base::Result<void> set_window_timer_here(winport::WindowHandle window, std::uint64_t id, std::uint32_t elapse_ms);
  bool kill_window_timer_here(winport::WindowHandle window, std::uint64_t id);
  // The loop's idle pump: hands due timers to their windows; when to look again.
  std::optional<base::Clock::Instant> pump_window_timers();
  void shutdown();

  Context context;
  ShellOptions options;
  base::Clock& clock;
  winport::World& world;

  PageLoadHandler page_load_handler;
  SetupHook setup_hook;
  WindowEventHandler window_event_handler;
  CallBodyLimits body_limits;  // set before serving, read on the server's I/O thread

  WindowHost windows;
  TrayRegistry trays;
  std::shared_ptr<EventHub> events = std::make_shared<EventHub>(clock);
  PluginCommands plugins;
  AppCalls app_calls;
  MainLoop loop;
  std::unique_ptr<BrowserProcesses> browsers;
  HttpServer server;

  std::mutex endpoint_m;
  bool endpoint_removed = false;  // under endpoint_m: no rewrite after the exit removed it
  struct WindowTimer {
    winport::WindowHandle window = 0;
    std::uint64_t id = 0;
    std::uint32_t elapse_ms = 0;
  };
  std::mutex timers_m;
  std::map<std::uint64_t, WindowTimer> timers;  // by the thread timer's id; main thread only writes

  std::mutex shutdown_m;
  bool shut_down = false;
};

}  // namespace quelto::shell
