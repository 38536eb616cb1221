/*
 * Manages the shell's windows on top of a winport world. For each window it keeps the config, the
 * native handle, the frame insets, a shown flag, the window to hand the foreground back to, the
 * move handlers and a random token. Methods that touch the window list hold the lock and find
 * windows by label with a linear search. The send_message in destroy and the move handlers in
 * move_to run with the lock released. Logical sizes and positions are scaled by the primary
 * monitor's DPI at creation and by the window's own DPI afterwards. One-time open codes map to
 * labels and are dropped along with their window.
 */
#include "shell/window_host.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/random_token.h"
#include "winport/window_show.h"

namespace quelto::shell {
namespace {

// At most this many codes wait to be used; beyond it an unused one is dropped.
constexpr std::size_t kMaxOpenCodes = 64;

// OR-ing the XOR of every byte pair makes the loop run the full length wherever the first
// difference lies; only the length check exits early.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Rounded to the nearest pixel, clamped to the 32-bit range; NaN gives 0.
std::int32_t to_pixels(double v) {
  // Halves round away from zero, e.g. 46.5 gives 47 and -2.5 gives -3.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// A DPI below 96 never scales below 1.0; 144 gives 1.5 and 192 gives 2.0.
double scale_of(std::uint32_t dpi) { return dpi < 96 ? 1.0 : dpi / 96.0; }

std::uint32_t ex_style_for(const WindowConfig& c) {
  // skip_taskbar swaps the app-window flag for the tool-window flag, and each other option adds
  // one flag, e.g. always_on_top plus transparent gives app-window | topmost | layered.
  std::uint32_t style = c.skip_taskbar ? winport::kWsExToolWindow : winport::kWsExAppWindow;
  if (c.always_on_top) style |= winport::kWsExTopmost;
  if (c.transparent) style |= winport::kWsExLayered;
  if (!c.focusable) style |= winport::kWsExNoActivate;
  return style;
}

// Where a window lands without a position of its own, from the work area's top-left.
constexpr double kDefaultOffset = 32;
// The frame of a decorated window at 96 DPI: the borders and the title bar.
constexpr double kBorder = 8;
constexpr double kTitleBar = 31;

}  // namespace

base::Unexpected<base::Error> WindowHost::no_window(std::string_view label) {
  return base::fail(0, "window not found: " + std::string(label));
}

WindowHost::Window* WindowHost::find_locked(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.config.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const WindowHost::Window* WindowHost::find_locked(std::string_view label) const {
  return const_cast<WindowHost*>(this)->find_locked(label);
}

// Combines the config with live reads from the world: a missing rectangle gives a default Rect,
// the inner size is the rectangle minus the frame floored at 0, and the scale comes from the
// window's own DPI.
WindowState WindowHost::state_of(const Window& w) const {
  WindowState s;
  s.label = w.config.label;
  s.page = w.config.page;
  s.title = w.config.title;
  s.size = w.config.size;
  s.min_size = w.config.min_size;
  s.centered = w.config.centered;
  s.shown = w.shown;
  // Focus counts only while shown, so a hidden window that is still the world's foreground reports
  // unfocused.
  s.focused = w.shown && world_.foreground() == w.handle;
  s.devtools = w.config.devtools;
  s.file_drop = w.config.file_drop;
  s.decorations = w.config.decorations;
  s.transparent = w.config.transparent;
  s.always_on_top = w.config.always_on_top;
  s.skip_taskbar = w.config.skip_taskbar;
  s.focusable = w.config.focusable;
  s.handle = w.handle;
  const winport::Rect r = winport::get_window_rect(w.handle, world_).value_or(winport::Rect{});
  s.outer_position = {r.left, r.top};
  s.inner_size = {static_cast<std::uint32_t>(std::max<std::int64_t>(0, r.width() - w.frame.left - w.frame.right)),
                  static_cast<std::uint32_t>(std::max<std::int64_t>(0, r.height() - w.frame.top - w.frame.bottom))};
  s.scale_factor = scale_of(winport::get_dpi_for_window(w.handle, world_));
  return s;
}

void WindowHost::take_foreground_locked(Window& w) {
  const winport::WindowHandle current = world_.foreground();
  // Returning early when already in front leaves previous_foreground unchanged, so showing a front
  // window again does not make it its own return target.
  if (current == w.handle) return;
  w.previous_foreground = current;
  world_.set_foreground(w.handle);
}

base::Result<WindowState> WindowHost::create(const WindowConfig& config) {
  std::lock_guard lock(m_);
  // Both checks run before anything is created, so a failed create leaves the world untouched.
  if (config.label.empty()) return base::fail(0, "a window needs a label");
  if (find_locked(config.label)) return base::fail(0, "a window with the label " + config.label + " already exists");
  Window w;
  w.config = config;
  w.token = random_token();
  winport::WindowInfo info = winport::program_window(config.label, config.title);
  info.visible = config.visible;
  info.ex_style = ex_style_for(config);
  w.handle = world_.create_window(std::move(info));

  // Placed on the primary monitor, at its scale.
  const auto primary = primary_monitor();
  // With no primary monitor, the fallback work area and 96 DPI (scale 1.0) are used.
  const winport::Rect work = primary ? primary->work : winport::Rect{0, 0, 1920, 1040};
  const double scale = scale_of(primary ? primary->dpi : 96);
  // Only decorated windows get a frame; at scale 1.5 it is 12 on the sides and bottom and 47 on
  // top, and it is added outside the scaled inner size.
  if (config.decorations) {
    const std::int32_t border = to_pixels(kBorder * scale);
    w.frame = {border, to_pixels(kTitleBar * scale), border, border};
  }
  const std::int64_t outer_w = std::int64_t{to_pixels(config.size.width * scale)} + w.frame.left + w.frame.right;
  const std::int64_t outer_h = std::int64_t{to_pixels(config.size.height * scale)} + w.frame.top + w.frame.bottom;
  std::int64_t x = work.left + to_pixels(kDefaultOffset * scale);
  std::int64_t y = work.top + to_pixels(kDefaultOffset * scale);
  // An explicit position beats centring and is scaled from the origin, not offset by the work
  // area; without either, the window lands at the scaled default offset from the work area's
  // corner.
  if (config.position) {
    x = to_pixels(config.position->x * scale);
    y = to_pixels(config.position->y * scale);
  } else if (config.centered) {
    // Centring uses the work area and the outer size, e.g. (2880 - 624) / 2 = 1128 across.
    x = work.left + (work.width() - outer_w) / 2;
    y = work.top + (work.height() - outer_h) / 2;
  }
  // The 64-bit sums are clamped to the 32-bit range before narrowing, and the result of placing
  // the window is ignored.
  auto clamp32 = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
  (void)winport::set_window_pos(w.handle, clamp32(x), clamp32(y), clamp32(outer_w), clamp32(outer_h),
                                winport::kSwpNoZOrder | winport::kSwpNoActivate, world_);

  // The window is stored before it takes the foreground, so previous_foreground is written on the
  // stored copy.
  windows_.push_back(std::move(w));
  Window& created = windows_.back();
  if (config.visible) {
    created.shown = true;
    // Only a visible window that wants focus and can take it moves the foreground; a hidden window
    // is created without touching it.
    if (config.focused && config.focusable) take_foreground_locked(created);
  }
  return state_of(created);
}

bool WindowHost::destroy(std::string_view label) {
  winport::WindowHandle handle = 0;
  {
    std::lock_guard lock(m_);
    const Window* w = find_locked(label);
    if (!w) return false;
    handle = w->handle;
  }
  // The window procedure's last message, outside the lock: a subclass cleans up in it.
  (void)winport::send_message(handle, winport::kWmNcDestroy, 0, 0, world_);
  std::lock_guard lock(m_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.config.label == label; });
  // The label is looked up again after relocking because the window may have been removed while
  // the lock was released, in which case destroy returns false.
  if (it == windows_.end()) return false;
  world_.destroy_window(it->handle);
  windows_.erase(it);
  // Pending open codes for this label are removed so they stop holding any of the 64 slots.
  std::erase_if(open_codes_, [&](const auto& entry) { return entry.second == label; });
  return true;
}

std::optional<WindowState> WindowHost::find(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return std::nullopt;
  return state_of(*w);
}

std::vector<WindowState> WindowHost::list() const {
  std::lock_guard lock(m_);
  std::vector<WindowState> out;
  for (const auto& w : windows_) out.push_back(state_of(w));
  return out;
}

std::optional<WindowConfig> WindowHost::config_of(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return std::nullopt;
  return w->config;
}

base::Result<void> WindowHost::show(std::string_view label) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  set_shown_locked(*w, true);
  // Showing takes the foreground even when the config asked for no focus at creation; only
  // focusable gates it.
  if (w->config.focusable) take_foreground_locked(*w);
  return {};
}

base::Result<void> WindowHost::hide(std::string_view label) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  set_shown_locked(*w, false);
  // The foreground goes back only if this window is in front and has a recorded predecessor other
  // than itself; hiding a window in the background changes nothing.
  if (world_.foreground() == w->handle && w->previous_foreground != 0 && w->previous_foreground != w->handle) {
    world_.set_foreground(w->previous_foreground);
  }
  return {};
}

base::Result<void> WindowHost::set_focus(std::string_view label) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  // A hidden window cannot hold the keyboard focus.
  if (w->shown && w->config.focusable) take_foreground_locked(*w);
  return {};
}

base::Result<bool> WindowHost::is_visible(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return no_window(label);
  return w->shown;
}

base::Result<bool> WindowHost::is_focused(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return no_window(label);
  return w->shown && world_.foreground() == w->handle;
}

base::Result<winport::WindowHandle> WindowHost::native_handle(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return no_window(label);
  return w->handle;
}

void WindowHost::set_shown_locked(Window& w, bool shown) {
  w.shown = shown;
  world_.update_window(w.handle, [shown](winport::WindowInfo& info) { info.visible = shown; });
}

std::vector<winport::MonitorInfo> WindowHost::monitors() const { return winport::enum_display_monitors(world_); }

// The first monitor flagged primary wins, wherever it sits in the list.
std::optional<winport::MonitorInfo> WindowHost::primary_monitor() const {
  auto all = monitors();
  for (const auto& m : all) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

base::Result<std::optional<winport::MonitorInfo>> WindowHost::current_monitor(std::string_view label) const {
  auto handle = native_handle(label);
  if (!handle) return base::fail(handle.error());
  auto rect = winport::get_window_rect(*handle, world_);
  if (!rect) return base::fail(rect.error(), "cannot read the window's rectangle");
  const winport::MonitorHandle monitor = winport::monitor_from_rect(*rect, world_);
  // A rectangle on no monitor is a success with an empty optional rather than an error.
  if (monitor == 0) return std::optional<winport::MonitorInfo>();
  auto info = winport::get_monitor_info(monitor, world_);
  if (!info) return base::fail(info.error(), "cannot read the monitor");
  return std::optional<winport::MonitorInfo>(*info);
}

// This getter and the next two each build the whole state through find, which takes the lock once.
base::Result<PhysicalPosition> WindowHost::outer_position(std::string_view label) const {
  auto s = find(label);
  if (!s) return no_window(label);
  return s->outer_position;
}

base::Result<Size> WindowHost::inner_size(std::string_view label) const {
  auto s = find(label);
  if (!s) return no_window(label);
  return s->inner_size;
}

base::Result<double> WindowHost::scale_factor(std::string_view label) const {
  auto s = find(label);
  if (!s) return no_window(label);
  return s->scale_factor;
}

base::Result<void> WindowHost::move_to(std::string_view label,
                                       const std::function<PhysicalPosition(const Window&, double)>& where) {
  std::vector<std::shared_ptr<MoveHandler>> handlers;
  PhysicalPosition to;
  {
    std::lock_guard lock(m_);
    Window* w = find_locked(label);
    if (!w) return no_window(label);
    // The caller's function gets the window's current scale, so logical positions follow the
    // monitor the window is on now.
    to = where(*w, scale_of(winport::get_dpi_for_window(w->handle, world_)));
    if (auto moved = winport::set_window_pos(w->handle, to.x, to.y, 0, 0,
                                             winport::kSwpNoSize | winport::kSwpNoZOrder | winport::kSwpNoActivate,
                                             world_);
        !moved) {
      return base::fail(moved.error(), "cannot move the window " + std::string(label));
    }
    // Handlers are copied as shared pointers under the lock and called after it is released, with
    // the requested position rather than one read back from the world.
    handlers = w->move_handlers;
  }
  for (const auto& h : handlers) (*h)(to);
  return {};
}

base::Result<void> WindowHost::set_position(std::string_view label, LogicalPosition position) {
  return move_to(label, [&](const Window&, double scale) {
    return PhysicalPosition{to_pixels(position.x * scale), to_pixels(position.y * scale)};
  });
}

base::Result<void> WindowHost::set_outer_position(std::string_view label, PhysicalPosition position) {
  return move_to(label, [&](const Window&, double) { return position; });
}

// The new size uses the window's current scale plus its frame and is clamped to 0..INT32_MAX, and
// no move handler is called; at scale 1.5, 132 by 34 gives an inner size of 198 by 51.
base::Result<void> WindowHost::set_size(std::string_view label, double width, double height) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  const double scale = scale_of(winport::get_dpi_for_window(w->handle, world_));
  const std::int64_t outer_w = std::int64_t{to_pixels(width * scale)} + w->frame.left + w->frame.right;
  const std::int64_t outer_h = std::int64_t{to_pixels(height * scale)} + w->frame.top + w->frame.bottom;
  if (auto sized = winport::set_window_pos(
          w->handle, 0, 0, static_cast<std::int32_t>(std::clamp<std::int64_t>(outer_w, 0, INT32_MAX)),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(outer_h, 0, INT32_MAX)),
          winport::kSwpNoMove | winport::kSwpNoZOrder | winport::kSwpNoActivate, world_);
      !sized) {
    return base::fail(sized.error(), "cannot size the window " + std::string(label));
  }
  return {};
}

base::Result<void> WindowHost::on_moved(std::string_view label, MoveHandler handler) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  // Holding handlers by shared pointer keeps a copy taken in move_to callable after the lock is
  // released.
  w->move_handlers.push_back(std::make_shared<MoveHandler>(std::move(handler)));
  return {};
}

std::optional<std::string> WindowHost::label_for_token(std::string_view token) const {
  std::lock_guard lock(m_);
  std::optional<std::string> found;
  // Every window is compared, so the time taken does not tell which one matched.
  for (const auto& w : windows_) {
    // A token of another length fails at once, and a match does not end the loop.
    if (equal_constant_time(w.token, token)) found = w.config.label;
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> WindowHost::tokens() const {
  std::lock_guard lock(m_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& w : windows_) out.emplace_back(w.config.label, w.token);
  return out;
}

base::Result<std::string> WindowHost::new_open_code(std::string_view label) {
  std::lock_guard lock(m_);
  if (!find_locked(label)) return no_window(label);
  // A map keeps no age; codes are random, so dropping an arbitrary one when full is as good.
  if (open_codes_.size() >= kMaxOpenCodes) open_codes_.erase(open_codes_.begin());
  std::string code = random_token();
  open_codes_.emplace(code, std::string(label));
  return code;
}

std::optional<OpenTarget> WindowHost::take_open_code(std::string_view code) {
  std::lock_guard lock(m_);
  auto it = open_codes_.find(code);
  if (it == open_codes_.end()) return std::nullopt;
  const std::string label = it->second;
  // The code is erased before the window is checked, so it works only once even when its window is
  // gone.
  open_codes_.erase(it);
  const Window* w = find_locked(label);
  if (!w) return std::nullopt;
  return OpenTarget{label, w->token, w->config.page};
}

}  // namespace quelto::shell
