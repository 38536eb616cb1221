#pragma once
// Shortcut capture over the running application: the capture switch of the key input
// service, the application's log and clock, and the shell handlers that switch capture off
// when the main window is closed or its page loads again.

#include "app/app_state.h"
#include "app/profiles/shortcut_capture.h"
#include "shell/handlers.h"

namespace quelto::app {

profiles::ShortcutCaptureControl shortcut_capture_control(const AppHandle& app);

// A page of the main window starts loading (a reload, or a page opened anew): the page
// that started capture is gone.
void end_shortcut_capture_on_page_load(const AppHandle& app, const shell::PageLoadEvent& event);
// The main window is asked to close or is destroyed.
void end_shortcut_capture_on_window_event(const AppHandle& app, const shell::WindowEvent& event);

}  // namespace quelto::app
