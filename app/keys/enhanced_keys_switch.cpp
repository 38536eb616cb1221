/*
 * Keeps a process-wide status override and a single non-blocking request permit, both shared by
 * the switch and the start task. set_enhanced_keys_enabled and enhanced_keys_start_task each fill
 * default dependencies, take the permit, write a transient phase into the override and do the
 * blocking work (component job, scene check, helper start). On success they clear the override; on
 * failure they record the failure text in it. get_enhanced_keys_status merges the override with
 * the platform's live status, so readers see the phase or failure text while running and reports
 * stay live. The switch also stores the choice in a file beside the settings store.
 */
#include "app/keys/enhanced_keys_switch.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "app/components/download_job.h"
#include "app/components/install_state.h"
#include "app/profiles/enhanced_key_bindings.h"
#include "base/atomic_write.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/thread.h"

namespace quelto::app::keys {

using quelto::model::KeyHelperStatus;

namespace {

// The override and its lock; an empty value means the live status is shown unchanged.
struct OverrideState {
  std::mutex m;
  std::optional<KeyHelperStatus> value;
};

OverrideState& override_state() {
  // Allocated once and never freed, so the mutex outlives static destruction and a detached start
  // task still running at exit can lock it.
  static auto* s = new OverrideState();
  return *s;
}

// True while a switch or start task runs.
std::atomic<bool>& request_guard() {
  static std::atomic<bool> taken{false};
  return taken;
}

// The single permit, taken without waiting; released when the holder goes.
class GuardPermit {
 public:
  // exchange returns the previous value: false means this object took the permit; true means
  // another holder has it, and held_ stays false so this destructor leaves that holder's flag
  // alone.
  GuardPermit() : held_(!request_guard().exchange(true)) {}
  ~GuardPermit() {
    if (held_) request_guard().store(false);
  }
  GuardPermit(const GuardPermit&) = delete;
  GuardPermit& operator=(const GuardPermit&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

void set_enhanced_keys_phase(PlatformBackend& platform, std::string_view phase, std::string_view detail) {
  // The live status is read before the lock is taken, so the override mutex is never held across a
  // platform call.
  const KeyHelperStatus live = platform.enhanced_helper_status();
  std::lock_guard g(override_state().m);
  override_state().value =
      KeyHelperStatus{.running = live.running, .phase = std::string(phase), .detail = std::string(detail), .reports = live.reports};
}

// A still-running helper keeps its live phase and only the detail carries the text; otherwise the
// phase becomes "failed".
void record_enhanced_keys_failure(PlatformBackend& platform, std::string_view text) {
  const KeyHelperStatus live = platform.enhanced_helper_status();
  std::lock_guard g(override_state().m);
  override_state().value = KeyHelperStatus{.running = live.running,
                                           .phase = live.running ? live.phase : std::string("failed"),
                                           .detail = std::string(text),
                                           .reports = live.reports};
}

void clear_override() {
  std::lock_guard g(override_state().m);
  override_state().value.reset();
}

// Fills only empty members, so a caller can replace any single dependency and keep the rest.
void fill_enhanced_defaults(EnhancedKeysDeps& deps) {
  if (!deps.run_component_job) {
    deps.run_component_job = [](std::string_view id) { return components::run_component_download_job(id); };
  }
  if (!deps.is_component_installed) {
    deps.is_component_installed = [](std::string_view id) { return components::is_component_installed(id); };
  }
  if (!deps.resolve_component_file) {
    deps.resolve_component_file = [](std::string_view id, std::string_view relative) {
      return components::resolve_component_file(id, relative);
    };
  }
  if (!deps.validate_scene) deps.validate_scene = profiles::prepare_enhanced_key_bindings;
}

// Both paths are resolved inside the "remote" component; the platform call blocks until it reports
// a result.
MessageResult<KeyHelperStatus> start_enhanced_keys_blocking(const EnhancedKeysDeps& deps) {
  const std::filesystem::path runtime = deps.resolve_component_file("remote", "remote-runtime/pythonw.exe");
  const std::filesystem::path script = deps.resolve_component_file("remote", "remote-keys/helper.py");
  return deps.platform->start_enhanced_keys(runtime.string(), script.string());
}

// On enable the order is scene check, start, then the file; any failure returns before the write,
// so a failed enable leaves the stored switch as it was. Disabling stops the helper and then
// writes false.
base::Expected<KeyHelperStatus, std::string> apply_enhanced_keys_switch(bool enabled, const EnhancedKeysDeps& deps,
                                                                        const std::filesystem::path& file) {
  PlatformBackend& platform = *deps.platform;
  if (enabled) {
    if (auto checked = deps.validate_scene(platform, *deps.store); !checked) return base::fail(std::move(checked).error());
    // The authorizing phase appears only when no helper is running yet; a running helper keeps its
    // live phase.
    if (!platform.enhanced_helper_status().running) {
      set_enhanced_keys_phase(platform, "authorizing", "正在请求 Windows 管理员授权，请在系统弹窗中允许或取消");
    }
    if (auto started = start_enhanced_keys_blocking(deps); !started) return base::fail(std::move(started).error());
  } else {
    platform.stop_enhanced_keys();
  }
  // Written through the atomic write, so a crash never leaves a half-written switch.
  if (auto written = base::write_file_atomic(file, base::bool_text(enabled)); !written) {
    return base::fail("保存增强按键开关失败：" + written.error().message);
  }
  // The live status, not the override; the caller clears the override next.
  return platform.enhanced_helper_status();
}

}  // namespace

// Example: override "preparing" with live not running gives running false and phase "preparing".
// Override "failed" with detail T and live running gives the live phase with detail T. With live
// not running it gives phase "failed" and detail T.
KeyHelperStatus get_enhanced_keys_status(PlatformBackend& platform) {
  const KeyHelperStatus live = platform.enhanced_helper_status();
  std::lock_guard g(override_state().m);
  const auto& o = override_state().value;
  if (!o) return live;
  // Transient phases win over the live phase while a request is in progress.
  if (o->phase == "authorizing" || o->phase == "preparing") {
    return KeyHelperStatus{.running = live.running, .phase = o->phase, .detail = o->detail, .reports = live.reports};
  }
  if (live.running) return KeyHelperStatus{.running = true, .phase = live.phase, .detail = o->detail, .reports = live.reports};
  return KeyHelperStatus{.running = false, .phase = "failed", .detail = o->detail, .reports = live.reports};
}

// deps is taken by value, so the defaults filled here stay local to this call.
base::Expected<KeyHelperStatus, std::string> set_enhanced_keys_enabled(bool enabled, EnhancedKeysDeps deps) {
  fill_enhanced_defaults(deps);
  PlatformBackend& platform = *deps.platform;
  GuardPermit permit;
  // When busy, enabling answers with the merged status instead of failing. Disabling fails with
  // kEnhancedRequestBusy, so the caller knows nothing was stopped.
  if (!permit.held()) {
    if (enabled) return get_enhanced_keys_status(platform);
    return base::fail(std::string(kEnhancedRequestBusy));
  }
  if (enabled) {
    // The download happens only on enable, before the store check, under the "preparing" phase.
    set_enhanced_keys_phase(platform, "preparing", "正在准备增强按键组件");
    if (auto job = deps.run_component_job("remote"); !job) {
      record_enhanced_keys_failure(platform, job.error());
      return base::fail(std::move(job).error());
    }
  }
  if (!deps.store) return base::fail(std::string("应用配置目录不可用"));
  // The switch file sits in the settings file's folder: a store path a/b/s gives
  // a/b/enhanced-keys-enabled.
  const std::filesystem::path file = deps.store->path.parent_path() / std::string(kEnhancedKeysEnabledFile);
  auto switched = apply_enhanced_keys_switch(enabled, deps, file);
  if (!switched) {
    record_enhanced_keys_failure(platform, switched.error());
    return base::fail(std::move(switched).error());
  }
  // Success drops the override, so the status comes only from the platform again.
  clear_override();
  return switched;
}

void enhanced_keys_start_task(EnhancedKeysDeps deps) {
  fill_enhanced_defaults(deps);
  PlatformBackend& platform = *deps.platform;
  GuardPermit permit;
  // Another request holds the permit, so this trigger is dropped, not retried.
  if (!permit.held()) return;
  // A running helper needs no start and leaves the override untouched.
  if (platform.enhanced_helper_status().running) return;
  if (!deps.is_component_installed("remote")) {
    record_enhanced_keys_failure(platform, kEnhancedComponentNotReady);
    return;
  }
  // Without a store this returns with no override entry, unlike the other early exits.
  if (!deps.store) return;
  if (auto checked = deps.validate_scene(platform, *deps.store); !checked) {
    record_enhanced_keys_failure(platform, checked.error());
    return;
  }
  // Set just before the blocking start, after every check has passed.
  set_enhanced_keys_phase(platform, "authorizing",
                          "正在请求 Windows 管理员授权，请在系统弹窗中允许或取消；本次启动不会自动重复请求");
  if (auto started = start_enhanced_keys_blocking(deps); !started) {
    record_enhanced_keys_failure(platform, started.error());
    return;
  }
  clear_override();
}

void spawn_enhanced_keys_start_task(EnhancedKeysDeps deps) {
  // The platform pointer is copied before deps moves into the thread, so a spawn failure can still
  // be recorded; with no platform that failure is dropped.
  std::shared_ptr<PlatformBackend> platform = deps.platform;
  auto started = base::spawn_detached([deps = std::move(deps)]() mutable { enhanced_keys_start_task(std::move(deps)); });
  if (!started && platform) record_enhanced_keys_failure(*platform, base::os_error_message(started.error()));
}

void reset_enhanced_keys_state_for_tests() {
  clear_override();
  // Resets both process-wide states so each test starts with no override and a free permit.
  request_guard().store(false);
}

}  // namespace quelto::app::keys
