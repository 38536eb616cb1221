/*
 * Connects the main window's page-load and window events to the profile module's end-of-capture
 * routine. Each call builds a fresh ShortcutCaptureControl from the application's key input
 * service, log and clock.
 */
#include "app/shortcut_capture_window.h"

#include <memory>
#include <utility>

#include "app/tray.h"

namespace quelto::app {

profiles::ShortcutCaptureControl shortcut_capture_control(const AppHandle& app) {
  std::shared_ptr<services::KeyInputService> keys = app.env().services.key_input;
  return profiles::ShortcutCaptureControl{
      .set_active = [keys](bool active) { return keys ? keys->set_shortcut_capture_active(active) : !active; },
      .log = [app](std::string line) { app.log(std::move(line)); },
      .clock = &app.env().clock_ref(),
  };
}

void end_shortcut_capture_on_page_load(const AppHandle& app, const shell::PageLoadEvent& event) {
  // Only the start of a load in the main window ends capture; other windows and later stages are
  // ignored.
  if (event.label != kMainWindowLabel || event.stage != shell::PageLoadStage::started) return;
  profiles::end_shortcut_capture_for_main_window(shortcut_capture_control(app), profiles::MainWindowGone::reloaded);
}

void end_shortcut_capture_on_window_event(const AppHandle& app, const shell::WindowEvent& event) {
  if (event.label() != kMainWindowLabel) return;
  profiles::end_shortcut_capture_for_main_window(shortcut_capture_control(app), profiles::MainWindowGone::closed);
}

}  // namespace quelto::app
