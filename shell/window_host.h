#pragma once
// The windows of the shell as state: label, page, title, sizes, visibility and focus, the
// window's token, and its handle in the simulated world. The world's foreground window and
// these windows are one model: showing or focusing a window makes it the foreground;
// hiding it hands the foreground back to the window that had it before.
//
// Thread-safe; the shell decides on which thread each operation runs.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/config.h"
#include "winport/world.h"

namespace quelto::shell {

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
  winport::WindowHandle handle = 0;
};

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
  };

  static base::Unexpected<base::Error> no_window(std::string_view label);
  Window* find_locked(std::string_view label);
  const Window* find_locked(std::string_view label) const;
  WindowState state_of(const Window& w) const;
  void take_foreground_locked(Window& w);

  winport::World& world_;
  mutable std::mutex m_;
  std::vector<Window> windows_;
  std::map<std::string, std::string, std::less<>> open_codes_;  // code -> label
};

}  // namespace quelto::shell
