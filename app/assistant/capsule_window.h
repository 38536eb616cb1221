#pragma once
// The capsule window and the commands it and the capture window call at run time: the
// capsule window's options and placement, collapsing it into a pill docked at the nearest
// work-area edge and expanding it back, opening the capsule settings in the main window,
// and the capsule page's status object.
//
// Geometry is in logical pixels (physical pixels divided by the monitor's scale).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/assistant/capsule_automation.h"
#include "base/json/value.h"
#include "quelto-model/capsule_records.h"
#include "quelto-model/status_replies.h"
#include "shell/config.h"
#include "winport/window_ops.h"

namespace quelto::app::assistant {

inline constexpr std::string_view kOpenSettingsEvent = "ai-capsule-open-settings";
// The owner value of ai-capsule-owner.json that names the shell's own capsule window (the
// assistant's own subtitle window is "legacy").
inline constexpr std::string_view kShellCapsuleOwner = "ai";

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

struct DockPlan {
  std::string edge;  // "left", "right", "top", "bottom" or "floating"
  LogicalRect rect;

  friend bool operator==(const DockPlan&, const DockPlan&) = default;
};

// The rectangle no larger than the area and moved inside it.
LogicalRect clamp_rect_into_area(const LogicalRect& rect, const LogicalRect& area);
// The nearest edge within 24 logical pixels, the rectangle snapped to it; beyond that
// "floating" where it is, or no plan with `dock_only`. Ties go to left, right, top, bottom.
std::optional<DockPlan> choose_dock_plan(const LogicalRect& rect, const LogicalRect& area, bool dock_only);
// The pill of a collapsed capsule: vertical at the left and right edges, horizontal
// otherwise, scaled by the plan's width against the 267-pixel design.
LogicalRect collapsed_pill_rect(const DockPlan& plan);
// A monitor's work area in logical pixels.
LogicalRect logical_work_area(const winport::MonitorInfo& monitor);

// The collapsed capsule's edge and the full-size rectangle to return to; present exactly
// while the capsule is collapsed. Guarded by its own lock, never held across window work.
class CollapseState {
 public:
  struct Collapsed {
    std::string edge;
    LogicalRect rect;
  };
  std::optional<Collapsed> get() const;
  void set(Collapsed collapsed);
  void clear();
  bool is_collapsed() const { return get().has_value(); }

 private:
  mutable std::mutex m_;
  std::optional<Collapsed> state_;
};

CollapseState& process_collapse_state();  // never destroyed

// What the capsule commands read of the rest of the application; each default is the
// "nothing there" answer, and the assistant runtime connects the real ones (docs/wiring.md).
struct CapsuleSources {
  // Whether the assistant's feature module is on and its power switch is on.
  std::function<bool()> assistant_enabled = [] { return false; };
  // Whether the component "ai" is installed.
  std::function<bool()> assistant_installed = [] { return false; };
  // The bridge's /status body when it answered 2xx JSON with "running": true, else none.
  std::function<std::optional<base::json::Value>()> bridge_status = [] { return std::nullopt; };
  // The current key-scene status object, none before one was published; unset: the
  // published one (current_capsule_scene_status).
  std::function<std::optional<base::json::Value>()> scene_status;
};

// --- Capsule window -------------------------------------------------------------------------

// Label "ai-capsule", page "index.html?view=ai-capsule", title "岚宝字幕"; 360 x 146 for the
// size "large", else 310 x 124; fixed size, no frame or shadow, transparent, always on top,
// no taskbar button, not focused on creation (still focusable), hidden.
shell::WindowConfig capsule_window_config(model::CapsuleSize size);
// Where the capsule opens: the saved position when the whole window fits one monitor's
// logical work area; else 24 logical pixels from the bottom-right corner of the primary
// work area; none (the shell's default place) without a primary monitor.
std::optional<shell::LogicalPosition> capsule_window_position(const std::vector<winport::MonitorInfo>& monitors,
                                                              std::optional<model::Position> saved,
                                                              shell::Size size);

// Builds, places and shows the capsule window, unless one exists (kept as it is). Forgets
// the collapse state first, hands each move to `on_moved`, and starts it undisplaced
// (destroyed again when that fails). Errors: "创建字幕浮窗失败：" + the shell's text, the
// reset's text, or the shell's text of the show.
MessageResult<void> open_capsule_window(const AppHandle& app, model::CapsuleSize size,
                                        std::optional<model::Position> saved_position, shell::MoveHandler on_moved,
                                        CapsuleAutomation& automation = process_capsule_automation(),
                                        CollapseState& collapse = process_collapse_state());
// Destroys the capsule window when there is one (no close request).
MessageResult<void> close_capsule_window(const AppHandle& app);

// --- Commands ---------------------------------------------------------------------------------

// set_ai_capsule_collapsed from the window `caller`.
MessageResult<model::CapsuleCollapseReply> set_capsule_collapsed(
    const AppHandle& app, std::string_view caller, bool collapsed, bool dock_only,
    const CapsuleAutomation& automation = process_capsule_automation(),
    CollapseState& collapse = process_collapse_state());

// open_ai_capsule_settings: shows and focuses the main window, then emits
// ai-capsule-open-settings to every window.
MessageResult<void> open_capsule_settings(const AppHandle& app);

// get_ai_capsule_status: {"ai_enabled","ai_installed","automation","bridge_connected",
// "scene","status"}.
base::json::Value capsule_status(const CapsuleSources& sources,
                                 const CapsuleAutomation& automation = process_capsule_automation());

}  // namespace quelto::app::assistant
