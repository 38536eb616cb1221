/*
 * Builds the notification-area tray and routes its events: the show item and a left-button release
 * show and focus the main window, and the quit item asks the shell to exit. A close request of the
 * main window hides it and cancels the close, logging the visibility before and after the hide.
 * Page loads are logged with whether the URL lies under the shell's origin. All handlers and
 * callbacks capture the AppHandle by value, so they remain usable after the function that
 * registered them has returned. create_tray fails if the shell has no default window icon or
 * refuses the tray; the tests show that a second tray with the same id is refused.
 */
#include "app/tray.h"

#include <atomic>
#include <memory>

#include "quelto-model/debug_text.h"
#include "base/log.h"

namespace quelto::app {
namespace {


// Any stage other than finished is printed as "started".
const char* stage_text(shell::PageLoadStage stage) {
  return stage == shell::PageLoadStage::finished ? "finished" : "started";
}

// A query that fails counts as visible, so the line never claims a hidden window wrongly.
bool visible_or_true(shell::Shell& shell) {
  // If the visibility query fails, the window is reported as visible.
  auto visible = shell.is_visible(kMainWindowLabel);
  return visible ? *visible : true;
}

}  // namespace

base::Expected<void, TrayError> create_tray(const AppHandle& app) {
  shell::Shell& shell = app.shell();
  std::vector<shell::TrayMenuItem> menu = {{kTrayShowItem, "显示主界面", true}, {kTrayQuitItem, "退出", true}};
  const auto& icon = shell.context().default_window_icon;
  // The icon is checked before anything is built, so a missing icon adds no tray and reports
  // icon_missing with the fixed message.
  if (!icon) return base::fail(TrayError{TrayError::Kind::icon_missing, kMissingTrayIconMessage});

  shell::TrayConfig tray;
  tray.id = kTrayId;
  tray.icon = *icon;
  tray.tooltip = kTrayTooltip;
  tray.menu = std::move(menu);
  tray.menu_on_left_click = false;
  tray.on_menu_event = [app](const shell::TrayMenuEvent& e) { handle_tray_menu_event(app, e); };
  tray.on_icon_event = [app](const shell::TrayIconEvent& e) { handle_tray_icon_event(app, e); };
  // The shell's own error text is passed through unchanged as a not_added error, for example "a
  // tray with the identifier quelto-tray exists" when the tray was already added.
  if (auto added = shell.add_tray(std::move(tray)); !added) {
    return base::fail(TrayError{TrayError::Kind::not_added, added.error().message});
  }
  return {};
}

void handle_tray_menu_event(const AppHandle& app, const shell::TrayMenuEvent& event) {
  // Ids are compared exactly, so "TRAY-SHOW" or any unknown id does nothing.
  if (event.id == kTrayShowItem) {
    show_main_window(app);
  } else if (event.id == kTrayQuitItem) {
    app.shell().request_exit(0);
  }
}

void handle_tray_icon_event(const AppHandle& app, const shell::TrayIconEvent& event) {
  // A left-button press, and a release of any other button, are ignored; only the release of the
  // left button shows the window.
  if (event.button == shell::MouseButton::left && event.state == shell::MouseButtonState::up) show_main_window(app);
}

void show_main_window(const AppHandle& app) {
  shell::Shell& shell = app.shell();
  // With no main window this does nothing; the results of show and set_focus are discarded.
  if (!shell.window(kMainWindowLabel)) return;
  (void)shell.show(kMainWindowLabel);
  (void)shell.set_focus(kMainWindowLabel);
}

std::string hide_result_text(const base::Result<void>& hidden) {
  if (hidden) return "Ok(())";
  // debug_quoted wraps the message, so "window not found: main" becomes Err("window not found:
  // main").
  return "Err(" + quelto::model::debug_quoted(hidden.error().message) + ")";
}

std::string window_close_line(std::string_view hide_result, bool visible_before, bool visible_after) {
  // The label and prevent_close=true are fixed text because the only caller handles the main
  // window and always cancels the close.
  return "window_close action=hide_to_tray label=main hide_result=" + std::string(hide_result) +
         " visible_before=" + base::bool_text(visible_before) + " visible_after=" + base::bool_text(visible_after) +
         " prevent_close=true";
}

void hide_main_window_on_close(const AppHandle& app, shell::WindowEvent& event) {
  // Other events and other windows return without prevent_close, so those windows close normally
  // and produce no line.
  if (event.kind() != shell::WindowEventKind::close_requested || event.label() != kMainWindowLabel) return;
  shell::Shell& shell = app.shell();
  // Visibility is read on both sides of the hide, so a failed hide shows visible_after=true next
  // to an Err result.
  const bool before = visible_or_true(shell);
  const auto hidden = shell.hide(kMainWindowLabel);
  const bool after = visible_or_true(shell);
  app.log(window_close_line(hide_result_text(hidden), before, after));
  // Cancelling keeps the window alive and hidden, so the tray can show it again later.
  event.prevent_close();
}

std::string document_load_line(const shell::PageLoadEvent& event, std::string_view origin) {
  const std::string_view url = event.url;
  const bool embedded = !origin.empty() && url.starts_with(origin) &&
                        (url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
                         url[origin.size()] == '#');
  // custom_protocol is always written as true; main_window compares the label exactly with "main".
  return std::string("webview event=document_load phase=") + stage_text(event.stage) +
         " embedded=" + base::bool_text(embedded) +
         " custom_protocol=true main_window=" + base::bool_text(event.label == kMainWindowLabel);
}

void log_document_load(const AppHandle& app, const shell::PageLoadEvent& event) {
  app.log(document_load_line(event, app.shell().origin()));
}

void set_tray_tooltip(const AppHandle& app, std::string text) {
  (void)app.shell().set_tray_tooltip(kTrayId, std::move(text));
}

void install_host_callbacks(const AppHandle& app) {
  services::HostCallbackSlots& slots = *app.env().host_callbacks;
  // This callback only shows the window and, unlike show_main_window, does not ask for focus; if
  // the main window is missing it does nothing.
  slots.install_show_main_window(std::make_shared<const services::ShowMainWindowCallback>([app] {
    shell::Shell& shell = app.shell();
    if (shell.window(kMainWindowLabel)) (void)shell.show(kMainWindowLabel);
  }));
  slots.install_assistant_work_action(
      std::make_shared<const services::AssistantWorkActionCallback>([app](std::string_view action) {
        // The action view is copied into a std::string before it is relayed.
        app.env().services.assistant->relay_assistant_work_action(app, std::string(action));
      }));
  // One flag is created for each call to install_host_callbacks and shared by every call of the
  // home callback, so all home actions see the same busy state.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  slots.install_home_action(std::make_shared<const services::HomeActionCallback>([app, busy](std::string_view action) {
    return app.env().services.integrations->home_action(app, action, busy);
  }));
}

}  // namespace quelto::app
