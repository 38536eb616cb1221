// The port's window operations (window_ops.h) over the simulated world.

#include "winport/window_ops.h"

#include <algorithm>
#include <limits>

#include "base/json/value.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/window_ops_sim.h"

namespace quelto::winport {

namespace detail {

// Starts with a single primary 1920 x 1080 monitor at 96 DPI whose work area ends at 1040 because
// of the default 40-pixel taskbar. The handle and name are set here by hand to match what
// set_monitors would give the first entry.
WindowOpsState::WindowOpsState() {
  MonitorInfo m = make_monitor(0, 0, 1920, 1080, 96, true);
  m.handle = 1;
  m.name = "\\\\.\\DISPLAY1";
  monitors.push_back(std::move(m));
}

// Creates the state lazily, under the core's own mutex, so that concurrent first callers share one
// instance. The reference stays valid after the lock is released because the core keeps the
// shared_ptr. Callers must still lock the state's own mutex before touching its members.
WindowOpsState& window_ops_state(World& world) {
  auto core = sim_core_of(world);
  std::lock_guard g(core->m);
  if (!core->window_ops) core->window_ops = std::make_shared<WindowOpsState>();
  return *core->window_ops;
}

}  // namespace detail

using detail::WindowOpsState;

namespace {

// Failures of the Win32 kind keep their code. Any other kind of injected failure is reported as
// kErrorGenFailure, so every caller can hand back a Win32 error.
std::uint32_t call_error(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

// Asks the world's failure rules whether this call fails right now. It gives the error code when
// it does and nullopt otherwise. Each public call checks this before doing any work.
std::optional<std::uint32_t> injected(World& w, std::string_view call) {
  if (auto f = sim_core_of(w)->enter(call, -1)) return call_error(*f);
  return std::nullopt;
}

// Returns the intersection area, worked in 64 bits so that wide coordinates cannot overflow. For
// example, {0,0,100,100} and {50,50,200,200} give 50 * 50 = 2500. Rectangles that only touch, or
// are disjoint, give 0.
std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t wdt = std::min<std::int64_t>(a.right, b.right) - std::max<std::int64_t>(a.left, b.left);
  const std::int64_t hgt = std::min<std::int64_t>(a.bottom, b.bottom) - std::max<std::int64_t>(a.top, b.top);
  return wdt > 0 && hgt > 0 ? wdt * hgt : 0;
}

// Squared distance from `r`'s centre to the nearest point of `m`.
std::int64_t distance(const Rect& r, const Rect& m) {
  // The centre uses truncating integer division. For r = {2000,0,2100,100} against a monitor
  // {0,0,1920,1080}, cx is 2050 and cy is 50, so dx = 130, dy = 0 and the result is 16900.
  const std::int64_t cx = (std::int64_t{r.left} + r.right) / 2;
  const std::int64_t cy = (std::int64_t{r.top} + r.bottom) / 2;
  const std::int64_t dx = cx < m.left ? m.left - cx : (cx > m.right ? cx - m.right : 0);
  const std::int64_t dy = cy < m.top ? m.top - cy : (cy > m.bottom ? cy - m.bottom : 0);
  return dx * dx + dy * dy;
}

// Picks the monitor with the largest overlap. When nothing overlaps, it picks the one whose edge
// is closest to the rectangle's centre. Both passes use strict comparisons, so on a tie the
// earlier monitor in list order wins. It returns nullptr only when there are no monitors. The
// caller must already hold s.m.
const MonitorInfo* nearest_locked(const WindowOpsState& s, const Rect& rect) {
  const MonitorInfo* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& m : s.monitors) {
    const std::int64_t o = overlap(rect, m.monitor);
    if (o > best_overlap) {
      best_overlap = o;
      best = &m;
    }
  }
  if (best) return best;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& m : s.monitors) {
    const std::int64_t d = distance(rect, m.monitor);
    if (d < best_distance) {
      best_distance = d;
      best = &m;
    }
  }
  return best;
}

// Walks windows from the top of the z-order down, so the topmost of this program's windows with
// that label wins. External windows never match, and 0 means no match.
WindowHandle find_labelled(World& w, std::string_view label) {
  for (WindowHandle h : w.windows_top_down()) {
    auto info = w.window(h);
    if (info && !info->external && info->label == label) return h;
  }
  return 0;
}

}  // namespace

// The taskbar is taken off the bottom of the work area only. For example, a 1920 x 1080 monitor
// with a 40-pixel taskbar gets a work rectangle ending at 1040. The handle and name are left for
// set_monitors to assign.
MonitorInfo make_monitor(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                         std::uint32_t dpi, bool primary, std::int32_t taskbar) {
  MonitorInfo m;
  m.monitor = Rect{left, top, left + width, top + height};
  m.work = Rect{left, top, left + width, top + height - taskbar};
  m.dpi = dpi;
  m.primary = primary;
  return m;
}

// --- Monitors -------------------------------------------------------------------------------

std::vector<MonitorInfo> enum_display_monitors(World& w) {
  // Works on a copy so that no lock is held by the caller. stable_partition moves primary monitors
  // to the front while keeping the list order within each group.
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  std::vector<MonitorInfo> out = s.monitors;
  std::stable_partition(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; });
  return out;
}

// There is no failure injection here. The result is 0 only when no monitors are configured.
MonitorHandle monitor_from_rect(const Rect& rect, World& w) {
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  const MonitorInfo* m = nearest_locked(s, rect);
  return m ? m->handle : 0;
}

Win32Result<MonitorInfo> get_monitor_info(MonitorHandle monitor, World& w) {
  // The injected failure is checked before the lookup. A handle that no monitor has gives
  // kErrorInvalidParameter.
  if (auto code = injected(w, "GetMonitorInfoW")) return base::fail(*code);
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  for (const auto& m : s.monitors) {
    if (m.handle == monitor) return m;
  }
  return base::fail(kErrorInvalidParameter);
}

// --- Window geometry ------------------------------------------------------------------------

bool is_window(WindowHandle window, World& w) { return window != 0 && w.window(window).has_value(); }

// Follows parent links upward, so any ancestor counts, not only the direct parent. The walk is
// capped at 64 steps, so a cycle made through set_parent still ends, with false. A window is never
// its own child unless a cycle leads back to it.
bool is_child(WindowHandle parent, WindowHandle child, World& w) {
  if (!is_window(parent, w) || !is_window(child, w)) return false;
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  WindowHandle at = child;
  for (int depth = 0; depth < 64; ++depth) {
    auto it = s.windows.find(at);
    if (it == s.windows.end() || it->second.parent == 0) return false;
    if (it->second.parent == parent) return true;
    at = it->second.parent;
  }
  return false;
}

Win32Result<Rect> get_window_rect(WindowHandle window, World& w) {
  if (auto code = injected(w, "GetWindowRect")) return base::fail(*code);
  if (!is_window(window, w)) return base::fail(kErrorInvalidWindowHandle);
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  // operator[] creates a default-constructed entry for a live window that has never been
  // positioned here, so such a window reports a default Rect.
  return s.windows[window].rect;
}

Win32Result<void> set_window_pos(WindowHandle window, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                 std::uint32_t flags, World& w) {
  if (auto code = injected(w, "SetWindowPos")) return base::fail(*code);
  if (!is_window(window, w)) return base::fail(kErrorInvalidWindowHandle);
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  // The new size is worked out before any move, so kSwpNoSize together with a move shifts the
  // window and keeps its size. Negative sizes count as 0, and right and bottom are clamped to the
  // int32 range. For example, x=100, y=50, cx=300, cy=-5 with no flags gives {100,50,400,50}.
  Rect& r = s.windows[window].rect;
  const std::int64_t width = (flags & kSwpNoSize) ? r.width() : std::max(cx, 0);
  const std::int64_t height = (flags & kSwpNoSize) ? r.height() : std::max(cy, 0);
  if (!(flags & kSwpNoMove)) {
    r.left = x;
    r.top = y;
  }
  r.right = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.left + width, INT32_MIN, INT32_MAX));
  r.bottom = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.top + height, INT32_MIN, INT32_MAX));
  return {};
}

// Follows the monitor the window's rectangle maps to, in the same way as monitor_from_rect. A
// handle that is not a window gives 0, and a world with no monitors gives 96.
std::uint32_t get_dpi_for_window(WindowHandle window, World& w) {
  if (!is_window(window, w)) return 0;
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  const MonitorInfo* m = nearest_locked(s, s.windows[window].rect);
  return m ? m->dpi : 96;
}

// The extended style lives in the world's WindowInfo rather than in WindowOpsState. That is where
// set_layered_window_alpha reads kWsExLayered. The old style is returned.
Win32Result<std::uint32_t> set_window_ex_style(WindowHandle window, std::uint32_t style, World& w) {
  if (auto code = injected(w, "SetWindowLongPtrW")) return base::fail(*code);
  std::uint32_t previous = 0;
  if (!w.update_window(window, [&](WindowInfo& info) {
        previous = info.ex_style;
        info.ex_style = style;
      })) {
    return base::fail(kErrorInvalidWindowHandle);
  }
  return previous;
}

Win32Result<void> set_layered_window_alpha(WindowHandle window, std::uint8_t alpha, World& w) {
  if (auto code = injected(w, "SetLayeredWindowAttributes")) return base::fail(*code);
  auto info = w.window(window);
  if (!info) return base::fail(kErrorInvalidWindowHandle);
  // Alpha is accepted only after kWsExLayered has been set, for example through
  // set_window_ex_style. The stored value is what layered_alpha reports.
  if ((info->ex_style & kWsExLayered) == 0) return base::fail(kErrorInvalidParameter);
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  s.windows[window].alpha = alpha;
  return {};
}

// --- Messages, properties and the window procedure -------------------------------------------

std::uint32_t register_window_message(std::string_view name, World& w) {
  // The same name always gets the same id. New ids run upward from 0xC000, and once the counter
  // passes 0xFFFF every new name gets 0, as do empty names and injected failures.
  if (injected(w, "RegisterWindowMessageW") || name.empty()) return 0;
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  if (auto it = s.messages.find(name); it != s.messages.end()) return it->second;
  if (s.next_message > 0xFFFF) return 0;
  const std::uint32_t id = s.next_message++;
  s.messages.emplace(std::string(name), id);
  return id;
}

// Setting a name again overwrites its value.
bool set_prop(WindowHandle window, std::string_view name, std::uint64_t value, World& w) {
  if (injected(w, "SetPropW") || !is_window(window, w)) return false;
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  s.windows[window].props[std::string(name)] = value;
  return true;
}

// A missing property and a stored 0 both read as 0.
std::uint64_t get_prop(WindowHandle window, std::string_view name, World& w) {
  if (!is_window(window, w)) return 0;
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) return 0;
  auto prop = it->second.props.find(name);
  return prop == it->second.props.end() ? 0 : prop->second;
}

// This goes by the stored entry alone, without is_window or failure injection.
std::uint64_t remove_prop(WindowHandle window, std::string_view name, World& w) {
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) return 0;
  auto prop = it->second.props.find(name);
  if (prop == it->second.props.end()) return 0;
  const std::uint64_t value = prop->second;
  it->second.props.erase(prop);
  return value;
}

// Hands back the previous procedure, which is empty if none was ever set. That lets the caller
// chain to it through call_window_proc.
Win32Result<WindowProcRef> set_window_proc(WindowHandle window, WindowProcRef proc, World& w) {
  if (auto code = injected(w, "SetWindowLongPtrW.GWLP_WNDPROC")) return base::fail(*code);
  if (!is_window(window, w)) return base::fail(kErrorInvalidWindowHandle);
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  WindowProcRef previous = std::move(s.windows[window].proc);
  s.windows[window].proc = std::move(proc);
  return previous;
}

std::int64_t call_window_proc(const WindowProcRef& proc, WindowHandle window, std::uint32_t message,
                              std::uint64_t wparam, std::int64_t lparam) {
  // A null reference, or one that holds no callable, falls back to the default window procedure.
  if (!proc || !*proc) return def_window_proc(window, message, wparam, lparam);
  return (*proc)(window, message, wparam, lparam);
}

std::int64_t send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                          World& w) {
  if (!is_window(window, w)) return 0;
  // The procedure is copied under the lock and called after the lock is released. std::mutex is
  // not recursive, so a procedure that calls back into these functions would otherwise deadlock.
  WindowProcRef proc;
  {
    WindowOpsState& s = detail::window_ops_state(w);
    std::lock_guard g(s.m);
    auto it = s.windows.find(window);
    if (it != s.windows.end()) proc = it->second.proc;
  }
  return call_window_proc(proc, window, message, wparam, lparam);
}

// --- Input state ------------------------------------------------------------------------------

WindowHandle get_capture(World& w) {
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  // A capture window that has since gone reads as 0, but the stored handle is not cleared.
  return is_window(s.capture, w) ? s.capture : 0;
}

Win32Result<GuiThreadInfo> get_gui_thread_info(std::uint32_t thread_id, World& w) {
  if (auto code = injected(w, "GetGUIThreadInfo")) return base::fail(*code);
  // Thread 0 is rejected. A thread with no flags set reports 0.
  if (thread_id == 0) return base::fail(kErrorInvalidParameter);
  WindowOpsState& s = detail::window_ops_state(w);
  std::lock_guard g(s.m);
  auto it = s.gui_flags.find(thread_id);
  return GuiThreadInfo{it == s.gui_flags.end() ? 0u : it->second};
}

// --- The simulation's side ------------------------------------------------------------------

void WindowOpsSim::set_monitors(std::vector<MonitorInfo> monitors) {
  // Handles are renumbered 1, 2, ... in list order. An empty name becomes "\\.\DISPLAYn" with n
  // taken from the handle, and explicit names are kept.
  WindowOpsState& s = detail::window_ops_state(*world_);
  std::lock_guard g(s.m);
  MonitorHandle next = 1;
  for (auto& m : monitors) {
    m.handle = next++;
    if (m.name.empty()) m.name = "\\\\.\\DISPLAY" + std::to_string(m.handle);
  }
  s.monitors = std::move(monitors);
}

// This goes through enum_display_monitors, so primary monitors come first.
std::vector<MonitorInfo> WindowOpsSim::monitors() const { return enum_display_monitors(*world_); }

void WindowOpsSim::set_capture(WindowHandle window) {
  WindowOpsState& s = detail::window_ops_state(*world_);
  std::lock_guard g(s.m);
  s.capture = window;
}

void WindowOpsSim::set_gui_thread_flags(std::uint32_t thread_id, std::uint32_t flags) {
  WindowOpsState& s = detail::window_ops_state(*world_);
  std::lock_guard g(s.m);
  s.gui_flags[thread_id] = flags;
}

void WindowOpsSim::set_parent(WindowHandle child, WindowHandle parent) {
  WindowOpsState& s = detail::window_ops_state(*world_);
  std::lock_guard g(s.m);
  // Neither handle is checked against the world.
  s.windows[child].parent = parent;
}

std::optional<std::uint8_t> WindowOpsSim::layered_alpha(WindowHandle window) const {
  WindowOpsState& s = detail::window_ops_state(*world_);
  std::lock_guard g(s.m);
  auto it = s.windows.find(window);
  // nullopt covers both a window with no entry and one whose alpha was never set.
  return it == s.windows.end() ? std::nullopt : it->second.alpha;
}

namespace json = base::json;

namespace {

using OpReply = SimWorld::ControlReply;

json::Object rect_json(const Rect& r) {
  json::Object o;
  o.set("left", json::Value::signed_integer(r.left));
  o.set("top", json::Value::signed_integer(r.top));
  o.set("right", json::Value::signed_integer(r.right));
  o.set("bottom", json::Value::signed_integer(r.bottom));
  return o;
}

// nullopt when the key is missing or its value is not an integer.
std::optional<std::int64_t> int_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m ? m->as_i64() : std::nullopt;
}

// The window named by "label" (a window of this program) or "handle"; 0 for none.
std::optional<WindowHandle> target_window(World& w, const json::Value& request) {
  // "label" takes precedence over "handle". A label that matches no window yields 0 rather than
  // nullopt.
  if (const json::Value* label = request.get("label"); label && label->as_string()) {
    return find_labelled(w, *label->as_string());
  }
  if (auto handle = int_member(request, "handle")) return static_cast<WindowHandle>(*handle);
  return std::nullopt;
}

}  // namespace

// The lambdas hold a raw World pointer, so the world must outlive its registered ops.
void register_window_ops_control_ops(SimWorld& world) {
  World* w = &world;
  // With "monitors" present, this op replaces the monitor list; without it, it only reports the
  // list. Every entry is validated before set_monitors runs, so one bad entry leaves the current
  // monitors unchanged. Defaults are left/top 0, dpi 96 and taskbar 40, and "primary" counts only
  // when it is boolean true.
  world.register_control_op("windows.monitors", [w](const json::Value& request) -> OpReply {
    if (const json::Value* list = request.get("monitors")) {
      if (!list->as_array() || list->as_array()->empty()) {
        return base::fail(std::string("windows.monitors: \"monitors\" must be a non-empty array"));
      }
      std::vector<MonitorInfo> monitors;
      for (const json::Value& m : *list->as_array()) {
        auto width = int_member(m, "width");
        auto height = int_member(m, "height");
        if (!width || !height || *width <= 0 || *height <= 0 || *width > 100000 || *height > 100000) {
          return base::fail(std::string("windows.monitors: each monitor needs a positive \"width\" and \"height\""));
        }
        const std::int64_t dpi = int_member(m, "dpi").value_or(96);
        if (dpi < 96 || dpi > 960) return base::fail(std::string("windows.monitors: \"dpi\" must be 96 to 960"));
        const json::Value* primary = m.get("primary");
        monitors.push_back(make_monitor(static_cast<std::int32_t>(int_member(m, "left").value_or(0)),
                                        static_cast<std::int32_t>(int_member(m, "top").value_or(0)),
                                        static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height),
                                        static_cast<std::uint32_t>(dpi), primary && primary->as_bool().value_or(false),
                                        static_cast<std::int32_t>(int_member(m, "taskbar").value_or(40))));
      }
      WindowOpsSim(*w).set_monitors(std::move(monitors));
    }
    // The reply lists monitors primary first and leaves out handles and names.
    json::Array out;
    for (const auto& m : enum_display_monitors(*w)) {
      json::Object o;
      o.set("monitor", rect_json(m.monitor));
      o.set("work", rect_json(m.work));
      o.set("dpi", m.dpi);
      o.set("primary", m.primary);
      out.emplace_back(std::move(o));
    }
    json::Object reply;
    reply.set("monitors", std::move(out));
    return reply;
  });
  world.register_control_op("windows.capture", [w](const json::Value& request) -> OpReply {
    auto target = target_window(*w, request);
    if (!target) return base::fail(std::string("windows.capture needs \"label\" or \"handle\" (0: release)"));
    // A target of 0 releases the capture. Any other handle must be a live window.
    if (*target != 0 && !is_window(*target, *w)) return base::fail(std::string("windows.capture: no such window"));
    WindowOpsSim(*w).set_capture(*target);
    json::Object reply;
    reply.set("handle", *target);
    return reply;
  });
  world.register_control_op("windows.menu_mode", [w](const json::Value& request) -> OpReply {
    auto flags = int_member(request, "flags");
    if (!flags || *flags < 0 || *flags > 0xFFFFFFFF) return base::fail(std::string("windows.menu_mode needs \"flags\""));
    // The flags go to the thread that owns the current foreground window. Thread 0 means there is
    // no foreground window.
    const std::uint32_t thread = w->window_thread(w->foreground());
    if (thread == 0) return base::fail(std::string("windows.menu_mode: no foreground window"));
    WindowOpsSim(*w).set_gui_thread_flags(thread, static_cast<std::uint32_t>(*flags));
    json::Object reply;
    reply.set("thread", thread);
    return reply;
  });
}

}  // namespace quelto::winport
