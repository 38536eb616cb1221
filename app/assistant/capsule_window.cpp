/*
 * The capsule window's geometry and lifecycle. Pure helpers convert a monitor's work area into
 * logical units, clamp a rectangle into it, dock a rectangle to the nearest edge within 24 units,
 * and shrink it to a pill scaled against a 267-wide design. A mutex-guarded CollapseState holds
 * the docked edge and the full rectangle, so expanding can restore it. open_capsule_window and
 * close_capsule_window create or destroy the labelled window, and set_capsule_collapsed switches
 * between pill and full size. capsule_status merges the bridge, scene and automation state into
 * one object.
 */
#include "app/assistant/capsule_window.h"

#include <algorithm>
#include <cmath>

#include "app/profiles/scene_status.h"

namespace quelto::app::assistant {

namespace json = base::json;
using profiles::kCapsuleWindowLabel;

namespace {

// The nearest edge gap must be at most this many logical units for the capsule to dock there.
constexpr double kDockDistance = 24;
// Pill lengths are design lengths scaled by the window width over this width.
constexpr double kDesignWidth = 267;
// Distance from the primary work area's bottom-right corner where an unplaced window opens.
constexpr double kCornerMargin = 24;

constexpr const char* kNotTheCapsule = "仅可调整字幕浮窗";
constexpr const char* kNoScreen = "无法定位浮窗屏幕";
constexpr const char* kNoMainWindow = "主窗口未就绪";
constexpr const char* kBuildFailed = "创建字幕浮窗失败：";

// min is taken before max, so when high lies below low the result is low.
double clamp_between(double v, double low, double high) { return std::max(low, std::min(v, high)); }

// The smaller of two lengths; a NaN takes the other.
double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Rounded half away from zero; a NaN product keeps `fallback`.
double pill_length(double design, double k, double fallback) {
  // Example: design 40 at width 310 gives k = 310/267, and 40·k ≈ 46.4 rounds to 46. The result is
  // capped at `fallback`, so the pill never exceeds the docked rectangle.
  const double v = std::round(design * k);
  return std::isnan(v) ? fallback : std::min(v, fallback);
}

// A DPI below 96 counts as 96, so the scale is never below 1. For example, 144 dpi gives 1.5.
double scale_of(std::uint32_t dpi) { return std::max<std::uint32_t>(dpi, 96) / 96.0; }

MessageResult<void> apply_capsule_rect(shell::Shell& shell, const LogicalRect& r) {
  if (auto sized = shell.set_size(kCapsuleWindowLabel, r.width, r.height); !sized) {
    return base::fail(sized.error().message);
  }
  if (auto moved = shell.set_position(kCapsuleWindowLabel, shell::LogicalPosition{r.x, r.y}); !moved) {
    return base::fail(moved.error().message);
  }
  return {};
}

model::CapsuleCollapseReply reply_of(const std::optional<CollapseState::Collapsed>& state) {
  model::CapsuleCollapseReply reply;
  reply.collapsed = state.has_value();
  if (state) reply.edge = state->edge;
  return reply;
}

}  // namespace

// Width and height shrink to the area first, so the clamp's upper bound is not below its lower
// bound. Example: x 1900 and width 310 in an area 0..1920 becomes x 1610.
LogicalRect clamp_rect_into_area(const LogicalRect& rect, const LogicalRect& area) {
  LogicalRect r;
  r.width = smaller(rect.width, area.width);
  r.height = smaller(rect.height, area.height);
  r.x = clamp_between(rect.x, area.x, area.x + area.width - r.width);
  r.y = clamp_between(rect.y, area.y, area.y + area.height - r.height);
  return r;
}

std::optional<DockPlan> choose_dock_plan(const LogicalRect& rect, const LogicalRect& area, bool dock_only) {
  LogicalRect r = clamp_rect_into_area(rect, area);
  // The gaps are ordered left, right, top, bottom to match kEdges. The strict < below lets the
  // earlier edge win a tie. Example: x 10 in an area starting at 0 gives a left gap of 10, which
  // docks at x 0.
  const double gaps[] = {r.x - area.x, area.x + area.width - r.x - r.width, r.y - area.y,
                         area.y + area.height - r.y - r.height};
  static constexpr const char* kEdges[] = {"left", "right", "top", "bottom"};
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (gaps[i] < gaps[nearest]) nearest = i;
  }
  // With dock_only and no edge in reach, none is returned, and the caller then reports the capsule
  // as not collapsed.
  if (gaps[nearest] > kDockDistance) {
    if (dock_only) return std::nullopt;
    return DockPlan{"floating", r};
  }
  switch (nearest) {
    case 0: r.x = area.x; break;
    case 1: r.x = area.x + area.width - r.width; break;
    case 2: r.y = area.y; break;
    default: r.y = area.y + area.height - r.height; break;
  }
  return DockPlan{kEdges[nearest], r};
}

LogicalRect collapsed_pill_rect(const DockPlan& plan) {
  const LogicalRect& p = plan.rect;
  const double k = p.width / kDesignWidth;
  LogicalRect pill;
  // Side edges get a tall narrow pill (40×106 design), centred vertically. Top and bottom edges
  // get a wide short one (132×34), centred horizontally, touching the docked edge.
  if (plan.edge == "left" || plan.edge == "right") {
    pill.width = pill_length(40, k, p.width);
    pill.height = pill_length(106, k, p.height);
    pill.y = p.y + (p.height - pill.height) / 2;
    pill.x = plan.edge == "left" ? p.x : p.x + p.width - pill.width;
  } else {
    pill.width = pill_length(132, k, p.width);
    pill.height = pill_length(34, k, p.height);
    pill.x = p.x + (p.width - pill.width) / 2;
    pill.y = plan.edge == "bottom" ? p.y + p.height - pill.height : p.y;
  }
  return pill;
}

LogicalRect logical_work_area(const winport::MonitorInfo& monitor) {
  // Example: at 144 dpi a 1920-pixel-wide work area is 1280 logical units wide.
  const double s = scale_of(monitor.dpi);
  return LogicalRect{monitor.work.left / s, monitor.work.top / s, static_cast<double>(monitor.work.width()) / s,
                     static_cast<double>(monitor.work.height()) / s};
}

std::optional<CollapseState::Collapsed> CollapseState::get() const {
  std::lock_guard lock(m_);
  return state_;
}

void CollapseState::set(Collapsed collapsed) {
  std::lock_guard lock(m_);
  state_ = std::move(collapsed);
}

void CollapseState::clear() {
  std::lock_guard lock(m_);
  state_.reset();
}

CollapseState& process_collapse_state() {
  // The state is allocated once and never deleted, so it stays valid regardless of static
  // destruction order.
  static auto* state = new CollapseState;
  return *state;
}

// --- Capsule window -------------------------------------------------------------------------

shell::WindowConfig capsule_window_config(model::CapsuleSize size) {
  shell::WindowConfig c;
  c.label = std::string(kCapsuleWindowLabel);
  c.page = "index.html?view=ai-capsule";
  c.title = "岚宝字幕";
  c.size = size == model::CapsuleSize::large ? shell::Size{360, 146} : shell::Size{310, 124};
  c.resizable = false;
  c.maximizable = false;
  c.decorations = false;
  c.shadow = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.focused = false;
  c.focusable = true;
  // The window is created hidden. open_capsule_window shows it only after the move handler is
  // attached and the automation reset succeeds.
  c.visible = false;
  return c;
}

std::optional<shell::LogicalPosition> capsule_window_position(const std::vector<winport::MonitorInfo>& monitors,
                                                              std::optional<model::Position> saved,
                                                              shell::Size size) {
  const double w = size.width;
  const double h = size.height;
  // A saved position is used only when the whole window fits inside one monitor's work area.
  // Otherwise the window goes to the primary's bottom-right corner. Example: a work area of
  // 1280×680 at 0,0 with size 310×124 gives (946, 532).
  if (saved) {
    const double x = saved->x;
    const double y = saved->y;
    for (const auto& m : monitors) {
      const LogicalRect a = logical_work_area(m);
      if (x >= a.x && y >= a.y && x + w <= a.x + a.width && y + h <= a.y + a.height) {
        return shell::LogicalPosition{x, y};
      }
    }
  }
  for (const auto& m : monitors) {
    if (!m.primary) continue;
    const LogicalRect a = logical_work_area(m);
    return shell::LogicalPosition{a.x + a.width - w - kCornerMargin, a.y + a.height - h - kCornerMargin};
  }
  // With no primary monitor the result is none, and config.position stays unset.
  return std::nullopt;
}

MessageResult<void> open_capsule_window(const AppHandle& app, model::CapsuleSize size,
                                        std::optional<model::Position> saved_position, shell::MoveHandler on_moved,
                                        CapsuleAutomation& automation, CollapseState& collapse) {
  shell::Shell& shell = app.shell();
  // An existing window is returned untouched, so repeated syncs neither move nor recreate it.
  if (shell.window(kCapsuleWindowLabel)) return {};
  shell::WindowConfig config = capsule_window_config(size);
  config.position = capsule_window_position(shell.available_monitors(), saved_position, config.size);
  // Cleared before creation so that a new window always starts expanded.
  collapse.clear();
  if (auto created = shell.create_window(config); !created) {
    return base::fail(std::string(kBuildFailed) + created.error().message);
  }
  if (on_moved) (void)shell.on_window_moved(kCapsuleWindowLabel, std::move(on_moved));
  // If the reset fails, the new window is destroyed and the reset's error returned, so no
  // half-prepared window remains.
  if (auto reset = automation.reset(); !reset) {
    (void)shell.destroy_window(kCapsuleWindowLabel);
    return reset;
  }
  if (auto shown = shell.show(kCapsuleWindowLabel); !shown) return base::fail(shown.error().message);
  return {};
}

MessageResult<void> close_capsule_window(const AppHandle& app) {
  shell::Shell& shell = app.shell();
  if (!shell.window(kCapsuleWindowLabel)) return {};
  if (auto destroyed = shell.destroy_window(kCapsuleWindowLabel); !destroyed) {
    return base::fail(destroyed.error().message);
  }
  return {};
}

// --- Commands ---------------------------------------------------------------------------------

MessageResult<model::CapsuleCollapseReply> set_capsule_collapsed(const AppHandle& app, std::string_view caller,
                                                                 bool collapsed, bool dock_only,
                                                                 const CapsuleAutomation& automation,
                                                                 CollapseState& collapse) {
  // Only the capsule window itself may collapse or expand the capsule.
  if (caller != kCapsuleWindowLabel) return base::fail(std::string(kNotTheCapsule));
  // Moved aside by an automation: the collapse stays frozen until it is back.
  if (automation.is_displaced()) return reply_of(collapse.get());
  const auto current = collapse.get();
  // When the request matches the current state, nothing changes and the current state is reported.
  if (collapsed == current.has_value()) return reply_of(current);

  shell::Shell& shell = app.shell();
  auto monitor = shell.current_monitor(kCapsuleWindowLabel);
  if (!monitor) return base::fail(monitor.error().message);
  if (!*monitor) return base::fail(std::string(kNoScreen));
  const LogicalRect area = logical_work_area(**monitor);

  if (!collapsed) {
    // `current` holds a value here because the states differ. The full rectangle is clamped into
    // the current monitor's area because the window may have changed screens.
    if (auto applied = apply_capsule_rect(shell, clamp_rect_into_area(current->rect, area)); !applied) {
      return base::fail(applied.error());
    }
    collapse.clear();
    return model::CapsuleCollapseReply{};
  }

  auto scale = shell.scale_factor(kCapsuleWindowLabel);
  if (!scale) return base::fail(scale.error().message);
  auto position = shell.outer_position(kCapsuleWindowLabel);
  if (!position) return base::fail(position.error().message);
  auto size = shell.inner_size(kCapsuleWindowLabel);
  if (!size) return base::fail(size.error().message);
  // Physical outer position and inner size are divided by the scale factor to get logical units.
  const LogicalRect rect{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale};
  const auto plan = choose_dock_plan(rect, area, dock_only);
  if (!plan) return model::CapsuleCollapseReply{};
  // The state is recorded before resizing. If the pill cannot be applied, the docked full
  // rectangle is restored and the state cleared.
  collapse.set(CollapseState::Collapsed{plan->edge, plan->rect});
  if (auto applied = apply_capsule_rect(shell, collapsed_pill_rect(*plan)); !applied) {
    (void)apply_capsule_rect(shell, plan->rect);
    collapse.clear();
    return base::fail(applied.error());
  }
  return model::CapsuleCollapseReply{true, plan->edge};
}

MessageResult<void> open_capsule_settings(const AppHandle& app) {
  shell::Shell& shell = app.shell();
  if (!shell.window("main")) return base::fail(std::string(kNoMainWindow));
  if (auto shown = shell.show("main"); !shown) return base::fail(shown.error().message);
  if (auto focused = shell.set_focus("main"); !focused) return base::fail(focused.error().message);
  // The settings event carries a JSON null payload.
  if (!shell.emit(kOpenSettingsEvent, "null")) {
    return base::fail("cannot emit " + std::string(kOpenSettingsEvent));
  }
  return {};
}

json::Value capsule_status(const CapsuleSources& sources, const CapsuleAutomation& automation) {
  // A missing bridge source yields a null status. bridge_connected is true exactly when a status
  // was obtained, and the scene falls back to the process's current scene status.
  std::optional<json::Value> status = sources.bridge_status ? sources.bridge_status() : std::nullopt;
  std::optional<json::Value> scene =
      sources.scene_status ? sources.scene_status() : profiles::current_capsule_scene_status();
  json::Object o;
  o.set("ai_enabled", sources.assistant_enabled && sources.assistant_enabled());
  o.set("ai_installed", sources.assistant_installed && sources.assistant_installed());
  o.set("automation", automation.snapshot());
  o.set("bridge_connected", status.has_value());
  o.set("scene", scene ? std::move(*scene) : json::Value());
  o.set("status", status ? std::move(*status) : json::Value());
  return o;
}

}  // namespace quelto::app::assistant
