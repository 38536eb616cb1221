#pragma once
// The notification-area tray and the main window: the tray with its menu and handlers, the
// close handler that hides the main window instead of closing it, the page-load trace
// line, the tray tooltip, and the launcher's three host callbacks.

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "shell/handlers.h"
#include "shell/tray.h"

namespace quelto::app {

inline constexpr const char* kTrayId = "quelto-tray";
inline constexpr const char* kTrayTooltip = "岚咏 Mivora";
inline constexpr const char* kTrayShowItem = "tray-show";
inline constexpr const char* kTrayQuitItem = "tray-quit";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMissingTrayIconMessage = "缺少应用图标，无法创建托盘";

// Why the tray could not be made: `kind` is what setup decides on, `message` the text that
// ends setup.
struct TrayError {
  enum class Kind {
    icon_missing,  // the shell has no application icon to show
    not_added,     // the shell refused the tray
  };

  Kind kind = Kind::not_added;
  std::string message;

  friend bool operator==(const TrayError&, const TrayError&) = default;
};

// Creates the tray and registers it with the shell (setup's tray step).
base::Expected<void, TrayError> create_tray(const AppHandle& app);

// Tray handlers (main thread): "tray-show" and a left-button release show and focus the
// main window; "tray-quit" asks the shell to exit with code 0; everything else is ignored.
void handle_tray_menu_event(const AppHandle& app, const shell::TrayMenuEvent& event);
void handle_tray_icon_event(const AppHandle& app, const shell::TrayIconEvent& event);
// Shows the main window, then gives it the focus; failures are ignored.
void show_main_window(const AppHandle& app);

// Window-event handler: a close request of the main window hides it and is cancelled.
void hide_main_window_on_close(const AppHandle& app, shell::WindowEvent& event);
// "window_close action=hide_to_tray label=main hide_result=<...> visible_before=<b>
// visible_after=<b> prevent_close=true"; `hide_result` is the hide outcome's debug form.
std::string window_close_line(std::string_view hide_result, bool visible_before, bool visible_after);
// Ok(()) or Err(<the error's debug text>).
std::string hide_result_text(const base::Result<void>& hidden);

// Page-load handler: writes the page-load line of any window.
void log_document_load(const AppHandle& app, const shell::PageLoadEvent& event);
// "webview event=document_load phase=<stage> embedded=<b> custom_protocol=true
// main_window=<b>"; a page is embedded when its URL lies under the shell's `origin`.
std::string document_load_line(const shell::PageLoadEvent& event, std::string_view origin);

// Sets the tray's tooltip; a missing tray or a failure is ignored. Runs on the main thread:
// the scene status publisher posts it there.
void set_tray_tooltip(const AppHandle& app, std::string text);

// The launcher's host callbacks, installed by setup just before its completion line:
// show-main-window (shows without focus), assistant-work-action (starts the relay, returns
// at once), home-action (with a new busy flag), installed in that order.
void install_host_callbacks(const AppHandle& app);

}  // namespace quelto::app
