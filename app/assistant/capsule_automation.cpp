/*
 * Keeps a registry of the automations announced through the host window's registered message and
 * turns it into the capsule window's placement. handle_message records or ends an entry under the
 * state lock, then run_step prunes expired entries and works outside the lock. While any entry is
 * active, run_step moves the capsule into the strip after saving its rect, handle and the style
 * bits it lacked; once none is, it restores the capsule. A step that succeeds marks the entry
 * acknowledged, and only acknowledged entries reach the snapshot that emit_if_changed sends.
 * install must run first: it stores the application, message id and host and subclasses the main
 * window, after which messages and timer ticks drive every step.
 */
#include "app/assistant/capsule_automation.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "app/profiles/scene_status.h"
#include "base/json/writer.h"
#include "winport/window_ops.h"
#include "winport/window_show.h"

namespace quelto::app::assistant {

namespace json = base::json;
using Instant = base::Clock::Instant;
using profiles::kCapsuleWindowLabel;

namespace {

// Indexed by the label number taken from lParam once the flag is removed; entry 0 is also the
// fallback for any index past the end.
constexpr std::string_view kLabels[] = {"执行任务",     "操作微信",     "处理音乐",   "操作飞书",
                                        "操作网页",     "操作应用",     "操作电脑",   "准备打印",
                                        "查找聊天文件", "打开转发窗口", "选择接收人", "核对转发内容"};

// An announced entry expires this long after its last running announcement, since each renewal
// resets expires_at.
constexpr auto kEntryLifetime = std::chrono::seconds(3);
// An ended id stays in `ended` this long, and running announcements for it are not stored
// meanwhile.
constexpr auto kEndQuarantine = std::chrono::seconds(6);
// XORed out of lParam: 0x40000003 gives label 3, while a value without the flag, such as 3, gives
// 0x40000003, which is out of range and falls back to 0.
constexpr std::uint64_t kLabelFlag = 0x40000000;
// If the foreground window's thread reports any of these modes, the step refuses to move the
// capsule.
constexpr std::uint32_t kMenuFlags = winport::kGuiInMenuMode | winport::kGuiSystemMenuMode | winport::kGuiPopupMenuMode;
// The avoidance's moves: no z-order change, no activation, the frame recomputed.
constexpr std::uint32_t kPlacementFlags = winport::kSwpNoZOrder | winport::kSwpNoActivate | winport::kSwpFrameChanged;

// Failure texts returned to callers and logged by handle_message; install uses the first five, the
// avoidance steps the rest.
constexpr const char* kHostNotReady = "宿主窗口未就绪";
constexpr const char* kInstalledTwice = "胶囊避让重复初始化";
constexpr const char* kCannotRegister = "无法注册胶囊避让协议";
constexpr const char* kCannotSubclass = "无法接入宿主避让消息";
constexpr const char* kCannotMark = "无法标记宿主避让接收端";
constexpr const char* kCapsuleBusy = "胶囊正在交互，尚未完成避让";
constexpr const char* kMenuBusy = "宿主菜单正在交互，尚未完成避让";
constexpr const char* kRectUnreadable = "无法读取胶囊原位置";
constexpr const char* kNoWorkArea = "无法定位胶囊工作区";
constexpr const char* kStyleFailed = "无法设置胶囊避让样式";
constexpr const char* kOpacityFailed = "无法设置胶囊鼠标透传";
constexpr const char* kMoveFailed = "无法设置胶囊避让位置";

// Rounded to the nearest integer and clamped to 32 bits; NaN gives 0.
std::int32_t scaled(double logical, double scale) {
  // Rounding happens before the NaN test; the clamp keeps the cast defined, so scaled(310, 1.5)
  // gives 465 and huge products saturate.
  const double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Used on 64-bit sums so a strip near the edge of the coordinate range is still representable.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string_view automation_label(std::uint64_t index) { return index < std::size(kLabels) ? kLabels[index] : kLabels[0]; }

winport::Rect avoidance_strip(const winport::Rect& work, std::uint32_t dpi) {
  // Any DPI under 96 counts as 96. At DPI 144 (s = 1.5) and work {0,0,1920,1040}: width 465,
  // margin 36, available 1884, x 18, y 968, giving {18,968,483,1022}.
  const double s = std::max<std::uint32_t>(dpi, 96) / 96.0;
  const std::int64_t width = scaled(310, s);
  const std::int64_t margin = scaled(24, s);
  // The 24 logical pixels leave 12 on each side; a work area too narrow still yields a width of at
  // least 1.
  const std::int64_t available = std::max<std::int64_t>(1, std::int64_t{work.right} - (std::int64_t{work.left} + margin));
  const std::int64_t x = std::int64_t{work.left} + scaled(12, s);
  const std::int64_t y = std::int64_t{work.bottom} - scaled(48, s);
  return winport::Rect{clamp32(x), clamp32(y), clamp32(x + std::min(available, width)), clamp32(y + scaled(36, s))};
}

// Shared by every CapsuleAutomation over the same host, including the temporary ones the window
// procedure builds from its weak pointer.
struct CapsuleAutomation::State {
  struct Entry {
    Instant expires_at{};
    // Taken from counter when an id is first stored and kept on renewals, so a higher value means
    // a more recently started automation.
    std::uint64_t sequence = 0;
    std::uint64_t label = 0;
    // Set only after a step succeeded for this id's announcement; unacknowledged entries still
    // count for placement but not for the snapshot.
    bool acknowledged = false;
  };
  struct Saved {
    winport::Rect rect;
    winport::WindowHandle handle = 0;
    // Only the avoidance bits the capsule lacked before, so a restore removes none of its own
    // style.
    std::uint32_t added = 0;
  };

  mutable std::mutex m;
  // True from just before the move is applied until a restore succeeds or reset clears it.
  bool displaced = false;
  Saved saved;
  // The time of the first successful avoidance of the current run; pruning clears it once no entry
  // is active, so elapsed time restarts with the next run.
  std::optional<Instant> started_at;
  // The last snapshot emitted, or considered, for change detection.
  std::optional<json::Value> last_snapshot;
  // Keyed by the automation id from wParam.
  std::map<std::uint64_t, Entry> active;
  // Id to the end of its quarantine.
  std::map<std::uint64_t, Instant> ended;
  std::uint64_t counter = 0;

  // Written once by install, before the procedure and the timer can run.
  mutable std::mutex app_m;
  std::optional<AppHandle> app;
  std::uint32_t message_id = 0;
  winport::WindowHandle host = 0;
  winport::WindowProcRef previous;

  std::optional<AppHandle> app_handle() const {
    std::lock_guard lock(app_m);
    return app;
  }
  // The main window's procedure before ours; a message may arrive while install sets it.
  winport::WindowProcRef previous_proc() const {
    std::lock_guard lock(app_m);
    return previous;
  }
  // Falls back to the default clock until install has stored the application.
  base::Clock& clock() const {
    auto a = app_handle();
    return a ? a->env().clock_ref() : base::default_clock();
  }

  // Entries whose instant has reached `now` are dropped; the caller must hold m.
  void prune_locked(Instant now) {
    std::erase_if(active, [&](const auto& e) { return e.second.expires_at <= now; });
    std::erase_if(ended, [&](const auto& e) { return e.second <= now; });
    if (active.empty()) started_at.reset();
  }
};

CapsuleAutomation::CapsuleAutomation() : s_(std::make_shared<State>()) {}

CapsuleAutomation& process_capsule_automation() {
  // Allocated and never deleted, so no destructor runs at process exit.
  static auto* automation = new CapsuleAutomation;
  return *automation;
}

bool CapsuleAutomation::is_displaced() const {
  std::lock_guard lock(s_->m);
  return s_->displaced;
}

json::Value CapsuleAutomation::snapshot() const {
  // The clock is read before m is taken, since clock() takes app_m.
  const Instant now = s_->clock().now();
  std::lock_guard lock(s_->m);
  const State::Entry* best = nullptr;
  for (const auto& [id, entry] : s_->active) {
    if (!entry.acknowledged || entry.expires_at <= now) continue;
    // The acknowledged, unexpired entry with the highest sequence wins; with >= an equal sequence
    // later in id order replaces an earlier one.
    if (!best || entry.sequence >= best->sequence) best = &entry;
  }
  json::Object o;
  o.set("active", best != nullptr);
  o.set("label", std::string(automation_label(best ? best->label : 0)));
  if (best && s_->started_at) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *s_->started_at).count();
    // A clock that went backwards reports 0 rather than a negative count.
    o.set("elapsed_seconds", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  }
  return o;
}

void CapsuleAutomation::emit_if_changed() {
  // snapshot locks m itself, so the comparison takes the lock separately afterwards.
  json::Value current = snapshot();
  {
    std::lock_guard lock(s_->m);
    if (s_->last_snapshot == current) return;
    s_->last_snapshot = current;
  }
  auto app = s_->app_handle();
  if (!app || !app->has_shell()) return;
  if (auto text = json::to_compact(current)) (void)app->shell().emit(kAutomationChangedEvent, *text);
}

namespace {

// Puts the capsule back where it was and takes away the style bits the avoidance added.
MessageResult<void> restore_capsule(const std::optional<AppHandle>& app, winport::WindowHandle handle, const winport::Rect& rect, std::uint32_t added) {
  // Nothing to restore counts as success: no shell, no capsule window, or a handle that changed or
  // died. The caller then clears displaced.
  if (!app || !app->has_shell()) return {};
  shell::Shell& shell = app->shell();
  if (!shell.window(kCapsuleWindowLabel)) return {};
  winport::World& world = app->env().world_ref();
  auto current = shell.native_handle(kCapsuleWindowLabel);
  if (!current || *current != handle || !winport::is_window(handle, world)) return {};
  const std::uint32_t style = winport::get_window_ex_style(handle, world);
  if (!winport::set_window_ex_style(handle, style & ~added, world)) return base::fail(std::string(kStyleFailed));
  if (!winport::set_window_pos(handle, rect.left, rect.top, clamp32(rect.width()), clamp32(rect.height()),
                               kPlacementFlags, world)) {
    return base::fail(std::string(kMoveFailed));
  }
  return {};
}

MessageResult<void> apply_avoidance(winport::World& world, winport::WindowHandle handle, std::uint32_t style,
                                    std::uint32_t added, const winport::Rect& work) {
  // The avoidance bits are ORed onto the style read before; a window that only now became layered
  // gets full opacity, while one already layered keeps its alpha.
  if (!winport::set_window_ex_style(handle, style | kAvoidanceStyleBits, world)) {
    return base::fail(std::string(kStyleFailed));
  }
  if ((added & winport::kWsExLayered) != 0 && !winport::set_layered_window_alpha(handle, 255, world)) {
    return base::fail(std::string(kOpacityFailed));
  }
  // The strip is scaled by the capsule window's own DPI.
  const winport::Rect strip = avoidance_strip(work, winport::get_dpi_for_window(handle, world));
  if (!winport::set_window_pos(handle, strip.left, strip.top, clamp32(strip.width()), clamp32(strip.height()),
                               kPlacementFlags, world)) {
    return base::fail(std::string(kMoveFailed));
  }
  return {};
}

}  // namespace

MessageResult<void> CapsuleAutomation::run_step() {
  State& s = *s_;
  const Instant now = s.clock().now();
  std::size_t count = 0;
  bool displaced = false;
  State::Saved saved;
  {
    // State is copied under the lock so that no window operation runs while holding it.
    std::lock_guard lock(s.m);
    s.prune_locked(now);
    count = s.active.size();
    displaced = s.displaced;
    saved = s.saved;
  }
  const auto app = s.app_handle();
  if (count == 0) {
    if (displaced) {
      // If restoring fails, displaced stays true and the next timer tick retries.
      if (auto restored = restore_capsule(app, saved.handle, saved.rect, saved.added); !restored) return restored;
      std::lock_guard lock(s.m);
      s.displaced = false;
    }
    emit_if_changed();
    return {};
  }
  if (!app || !app->has_shell() || !app->shell().window(kCapsuleWindowLabel)) {
    emit_if_changed();
    return {};
  }
  shell::Shell& shell = app->shell();
  winport::World& world = app->env().world_ref();
  auto handle = shell.native_handle(kCapsuleWindowLabel);
  if (!handle) return base::fail(handle.error().message);
  // Already moved and still the same window: nothing to do. A new capsule window with another
  // handle is displaced afresh.
  if (displaced && saved.handle == *handle) {
    emit_if_changed();
    return {};
  }
  // Refuses while the capsule or one of its children holds the mouse capture; handle_message then
  // rolls its entry back, and the timer tries again.
  const winport::WindowHandle capture = winport::get_capture(world);
  if (capture != 0 && (capture == *handle || winport::is_child(*handle, capture, world))) {
    return base::fail(std::string(kCapsuleBusy));
  }
  if (const std::uint32_t thread = world.window_thread(world.foreground()); thread != 0) {
    auto gui = winport::get_gui_thread_info(thread, world);
    if (gui && (gui->flags & kMenuFlags) != 0) return base::fail(std::string(kMenuBusy));
  }
  auto rect = winport::get_window_rect(*handle, world);
  if (!rect) return base::fail(std::string(kRectUnreadable));
  const winport::MonitorHandle monitor = winport::monitor_from_rect(*rect, world);
  if (monitor == 0) return base::fail(std::string(kNoWorkArea));
  auto info = winport::get_monitor_info(monitor, world);
  if (!info) return base::fail(std::string(kNoWorkArea));
  const std::uint32_t style = winport::get_window_ex_style(*handle, world);
  const std::uint32_t added = kAvoidanceStyleBits & ~style;
  {
    std::lock_guard lock(s.m);
    // Set before the move is applied, so position handlers that fire during the move see the
    // capsule as displaced and do not save the strip's place.
    s.displaced = true;
    s.saved = State::Saved{*rect, *handle, added};
  }
  auto applied = apply_avoidance(world, *handle, style, added, info->work);
  if (applied) {
    {
      std::lock_guard lock(s.m);
      if (!s.started_at) s.started_at = s.clock().now();
    }
    emit_if_changed();
    return {};
  }
  // On a failed avoidance the capsule is put back; displaced is cleared only if that worked, and
  // the avoidance's failure is returned either way.
  if (restore_capsule(app, *handle, *rect, added)) {
    std::lock_guard lock(s.m);
    s.displaced = false;
  }
  return applied;
}

MessageResult<void> CapsuleAutomation::reset() {
  {
    std::lock_guard lock(s_->m);
    // Clears the flag without restoring, so the step displaces the current window again if
    // automations are active.
    s_->displaced = false;
    s_->started_at.reset();
  }
  return run_step();
}

std::int64_t CapsuleAutomation::handle_message(winport::WindowHandle window, std::uint32_t message,
                                               std::uint64_t wparam, std::int64_t lparam) {
  State& s = *s_;
  const auto app = s.app_handle();
  // Only after install set a nonzero id; a zero wParam or negative lParam is answered with 0 and
  // changes nothing.
  if (message == s.message_id && s.message_id != 0) {
    if (wparam == 0 || lparam < 0) return 0;
    const bool running = lparam != 0;
    std::optional<State::Entry> found;
    bool stored = false;
    {
      const Instant now = s.clock().now();
      std::lock_guard lock(s.m);
      s.prune_locked(now);
      if (auto it = s.active.find(wparam); it != s.active.end()) found = it->second;
      // A running announcement for a quarantined id is dropped; otherwise it renews the entry,
      // keeping its sequence and acknowledgement. An ended one removes the entry and starts its
      // quarantine.
      if (running) {
        if (!s.ended.contains(wparam)) {
          State::Entry e;
          e.expires_at = now + kEntryLifetime;
          e.sequence = found ? found->sequence : ++s.counter;
          const std::uint64_t label = static_cast<std::uint64_t>(lparam) ^ kLabelFlag;
          e.label = label < std::size(kLabels) ? label : 0;
          e.acknowledged = found ? found->acknowledged : false;
          s.active[wparam] = e;
          stored = true;
        }
      } else {
        s.active.erase(wparam);
        s.ended[wparam] = now + kEndQuarantine;
      }
    }
    // Returning 1 tells the sender the step succeeded. On failure a stored running announcement is
    // undone, restoring the previous entry or removing a new one; an end is never undone.
    auto step = run_step();
    if (step) {
      {
        std::lock_guard lock(s.m);
        if (auto it = s.active.find(wparam); it != s.active.end()) it->second.acknowledged = true;
      }
      emit_if_changed();
      return 1;
    }
    if (stored) {
      std::lock_guard lock(s.m);
      if (found) {
        s.active[wparam] = *found;
      } else {
        s.active.erase(wparam);
      }
    }
    if (app) app->log("capsule_automation rejected: " + step.error());
    return 0;
  }
  // The timer was set with the message id as its timer id.
  if (message == winport::kWmTimer && wparam == s.message_id && s.message_id != 0) {
    if (auto step = run_step(); !step && app) app->log("capsule_automation restore_pending: " + step.error());
    return 0;
  }
  // On the host's last message the timer and property go and the entries are dropped, and the
  // message is still passed on.
  if (message == winport::kWmNcDestroy && app && app->has_shell()) {
    (void)app->shell().kill_window_timer(s.host, s.message_id);
    (void)winport::remove_prop(s.host, kAutomationHostProperty, app->env().world_ref());
    std::lock_guard lock(s.m);
    s.active.clear();
  }
  return winport::call_window_proc(s.previous_proc(), window, message, wparam, lparam);
}

MessageResult<void> CapsuleAutomation::install(const AppHandle& app) {
  State& s = *s_;
  shell::Shell& shell = app.shell();
  if (!shell.window("main")) return base::fail(std::string(kHostNotReady));
  auto host = shell.native_handle("main");
  if (!host) return base::fail(host.error().message);
  winport::World& world = app.env().world_ref();
  {
    std::lock_guard lock(s.app_m);
    // Checked and set in one locked step, so a second install on the instance fails.
    if (s.app) return base::fail(std::string(kInstalledTwice));
    s.app = app;
  }
  const std::uint32_t id = winport::register_window_message(kAutomationMessageName, world);
  // register_window_message gives 0 on failure.
  if (id == 0) return base::fail(std::string(kCannotRegister));
  s.message_id = id;
  s.host = *host;
  // The procedure holds the state, not this handle, so it stays valid as long as the window.
  std::weak_ptr<State> weak = s_;
  auto proc = std::make_shared<const winport::WindowProc>(
      [weak](winport::WindowHandle w, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::int64_t {
        auto state = weak.lock();
        if (!state) return winport::def_window_proc(w, m, wp, lp);
        // A temporary handle over the same state; once the state is gone the window gets the
        // default procedure.
        return CapsuleAutomation(std::move(state)).handle_message(w, m, wp, lp);
      });
  auto previous = winport::set_window_proc(*host, proc, world);
  if (!previous) return base::fail(std::string(kCannotSubclass));
  {
    std::lock_guard lock(s.app_m);
    s.previous = *previous;
  }
  // On failure the timer is killed and the previous procedure put back before returning.
  const bool timer = shell.set_window_timer(*host, id, kAutomationTimerMs).has_value();
  if (!timer || !winport::set_prop(*host, kAutomationHostProperty, static_cast<std::uint64_t>(::getpid()), world)) {
    (void)shell.kill_window_timer(*host, id);
    (void)winport::set_window_proc(*host, s.previous_proc(), world);
    return base::fail(std::string(kCannotMark));
  }
  return {};
}

}  // namespace quelto::app::assistant
