#pragma once
// The windows of the shell as state: label, page, title, sizes, visibility and focus, the
// window's token, and its handle in the simulated world. The world's foreground window and
// these windows are one model: showing or focusing a window makes it the foreground;
// hiding it hands the foreground back to the window that had it before.
//
// Creation honours the window options of WindowConfig: size (logical pixels, scaled by the
// primary monitor), position or centring, frame, transparency (WS_EX_LAYERED), always on
// top (WS_EX_TOPMOST), taskbar button (WS_EX_APPWINDOW, or WS_EX_TOOLWINDOW without one),
// focusable (WS_EX_NOACTIVATE when not), focus on creation and hidden. Geometry lives in
// the world (window_ops.h): monitors with work areas and DPI, the outer rectangle and each
// window's scale (its monitor's DPI / 96), so what the program reads through the port and
// what the shell reports are one model.
//
// Thread-safe; the shell decides on which thread each operation runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/config.h"
#include "winport/window_ops.h"
#include "winport/world.h"

namespace quelto::shell {

// A position in physical (screen) pixels.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct WindowState {
  std::string label;
  std::string page;
  std::string title;
  Size size;
  std::optional<Size> min_size;
  bool centered = false;
  bool shown = false;
  bool focused = false;
  bool devtools = false;
  bool file_drop = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;
  winport::WindowHandle handle = 0;
  PhysicalPosition outer_position;  // the frame's top-left corner
  Size inner_size;                  // physical pixels, without the frame
  double scale_factor = 1.0;        // the DPI of the window's monitor / 96
};

// Called after a window moved, with its new outer position.
using MoveHandler = std::function<void(PhysicalPosition)>;

// What a one-time open code leads to.
struct OpenTarget {
  std::string label;
  std::string token;
  std::string page;
};

class WindowHost {
 public:
  explicit WindowHost(winport::World& world) : world_(world) {}

  // Creates the window as `config` says (shown and in the foreground when it is visible and
  // focused), with a fresh token. Fails when the label is taken.
  base::Result<WindowState> create(const WindowConfig& config);
  // Removes the window (its token stops working). False when there is none.
  bool destroy(std::string_view label);

  std::optional<WindowState> find(std::string_view label) const;
  std::vector<WindowState> list() const;  // in creation order
  std::optional<WindowConfig> config_of(std::string_view label) const;

  base::Result<void> show(std::string_view label);
  base::Result<void> hide(std::string_view label);
  base::Result<void> set_focus(std::string_view label);
  base::Result<bool> is_visible(std::string_view label) const;
  base::Result<bool> is_focused(std::string_view label) const;
  base::Result<winport::WindowHandle> native_handle(std::string_view label) const;

  // --- Monitors and geometry -------------------------------------------------------------
  std::vector<winport::MonitorInfo> monitors() const;  // the primary one first
  std::optional<winport::MonitorInfo> primary_monitor() const;
  // The monitor nearest to the window; nullopt when there is no monitor.
  base::Result<std::optional<winport::MonitorInfo>> current_monitor(std::string_view label) const;
  base::Result<PhysicalPosition> outer_position(std::string_view label) const;
  base::Result<Size> inner_size(std::string_view label) const;
  base::Result<double> scale_factor(std::string_view label) const;
  // Moves the window to `position` (logical pixels at its current scale); the move
  // handlers run after the move, on the calling thread.
  base::Result<void> set_position(std::string_view label, LogicalPosition position);
  // Moves the window's frame to a physical position, as the user's drag does.
  base::Result<void> set_outer_position(std::string_view label, PhysicalPosition position);
  // Sets the inner size (logical width and height at the window's current scale).
  base::Result<void> set_size(std::string_view label, double width, double height);
  // Adds a handler of the window's move events (dropped with the window).
  base::Result<void> on_moved(std::string_view label, MoveHandler handler);

  // The label bound to `token`; compared in constant time.
  std::optional<std::string> label_for_token(std::string_view token) const;
  // Each window's (label, token), in creation order.
  std::vector<std::pair<std::string, std::string>> tokens() const;

  // A fresh single-use code that opens the window `label`.
  base::Result<std::string> new_open_code(std::string_view label);
  // Uses up `code`; nullopt when it is unknown, used, or its window is gone.
  std::optional<OpenTarget> take_open_code(std::string_view code);

 private:
  struct Window {
    WindowConfig config;
    std::string token;
    bool shown = false;
    winport::WindowHandle handle = 0;
    // The foreground window when this one last took the foreground from another.
    winport::WindowHandle previous_foreground = 0;
    // The frame around the page, in physical pixels (none without decorations).
    winport::Rect frame;
    std::vector<std::shared_ptr<MoveHandler>> move_handlers;
  };

  static base::Unexpected<base::Error> no_window(std::string_view label);
  Window* find_locked(std::string_view label);
  const Window* find_locked(std::string_view label) const;
  WindowState state_of(const Window& w) const;
  void take_foreground_locked(Window& w);
  void set_shown_locked(Window& w, bool shown);
  base::Result<void> move_to(std::string_view label, const std::function<PhysicalPosition(const Window&, double)>& where);

  winport::World& world_;
  mutable std::mutex m_;
  std::vector<Window> windows_;
  std::map<std::string, std::string, std::less<>> open_codes_;  // code -> label
};

}  // namespace quelto::shell
