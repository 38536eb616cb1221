#pragma once
// The capture window: a small window in which the user talks or types to the assistant.
// It is created on first use, shown in front of the other windows, and on hiding gives the
// focus back to the window that was in front before it. The commands that show and hide it
// belong to the command bridge.

#include <mutex>

#include "app/app_state.h"
#include "shell/config.h"
#include "winport/world.h"

namespace quelto::app {

inline constexpr const char* kCaptureWindowLabel = "capture";

// The capture window's native handle (written once, at creation) and the window that was in
// front when it was last shown; each under its own lock, 0 while unset.
class CaptureWindowCells {
 public:
  winport::WindowHandle capture_window() const;
  void set_capture_window(winport::WindowHandle handle);
  winport::WindowHandle previous_foreground() const;
  void set_previous_foreground(winport::WindowHandle handle);

 private:
  mutable std::mutex capture_m_;
  winport::WindowHandle capture_ = 0;
  mutable std::mutex previous_m_;
  winport::WindowHandle previous_ = 0;
};

CaptureWindowCells& process_capture_window_cells();  // never destroyed

// Label "capture", page "index.html#/capture", title "对岚宝说话", 560 x 96; created hidden
// so that its first show finds the window the user was in.
shell::WindowConfig capture_window_config();

// Creates the window when it is missing, remembers the window in front unless that is the
// capture window itself, shows and focuses it, and brings it to the front. Failure: the
// shell's error text.
MessageResult<void> show_capture_window(const AppHandle& app);

// Brings `handle` back to the front unless it is null or the capture window itself.
void restore_previous_foreground(const AppHandle& app, winport::WindowHandle handle);

// Makes `handle` the foreground window: restored first when it is minimised, with the
// calling thread's input attached to the foreground thread for the switch and detached
// afterwards. Null does nothing; failures are ignored.
void bring_window_to_front(winport::World& world, winport::WindowHandle handle);

}  // namespace quelto::app
