#include "app/assistant/radezer_lifecycle.h"

namespace quelto::app::assistant {
namespace {

AssistantRuntime& runtime_of(const LifecycleDeps& deps) {
  return deps.runtime != nullptr ? *deps.runtime : assistant_runtime();
}

bool module_on(const LifecycleDeps& deps) { return deps.module_on && deps.module_on(); }

base::Expected<std::string, std::string> fail_text(std::string_view text) { return base::fail(std::string(text)); }

// A declined launch answers "already_running" (the front end relies on it); when the
// launch's own gates declined it, one more line says so, so the log does not read as an
// assistant that was running.
std::string not_launched(const LifecycleDeps& deps, std::string_view command) {
  if (const char* why = runtime_of(deps).decline_reason(); why != nullptr && deps.log) {
    deps.log("radezer_" + std::string(command) + " declined reason=" + why);
  }
  return "already_running";
}

}  // namespace

base::Expected<std::string, std::string> start_radezer(const LifecycleDeps& deps) {
  AssistantRuntime& runtime = runtime_of(deps);
  if (!runtime.power_on()) return fail_text(kPowerOffText);
  if (!module_on(deps)) return fail_text(kModuleOffText);
  const LaunchResult launched = runtime.launch_assistant(false);
  if (!launched) return base::fail(launched.error());
  if (*launched) return std::string("started");
  return not_launched(deps, "start");
}

base::Expected<std::string, std::string> restart_radezer(const LifecycleDeps& deps) {
  AssistantRuntime& runtime = runtime_of(deps);
  if (runtime.updating()) return fail_text(kUpdatingText);
  if (!runtime.power_on()) return fail_text(kPowerOffText);
  if (!module_on(deps)) return fail_text(kModuleOffText);
  // The restart owns the start after its stop: until its own launch (or its failure) the
  // supervisor and the other starts leave the assistant to it.
  AssistantRuntime::RestartClaim claim = runtime.claim_restart();
  if (auto stopped = runtime.stop_assistant_process(); !stopped) {
    return base::fail(std::string(kStopDeferredPrefix) + stopped.error().message);
  }
  (deps.clock != nullptr ? *deps.clock : base::default_clock()).sleep_for(kRestartPause);
  const LaunchResult launched = claim.launch();  // the claim ends with it
  if (!launched) return base::fail(launched.error());
  if (*launched) return std::string("restarted");
  return not_launched(deps, "restart");
}

base::Expected<bool, std::string> set_radezer_enabled(bool enabled, const LifecycleDeps& deps) {
  AssistantRuntime& runtime = runtime_of(deps);
  if (enabled && !module_on(deps)) return base::fail(std::string(kModuleOffText));
  if (auto saved = runtime.save_assistant_power(enabled); !saved) return base::fail(std::move(saved).error());
  if (!deps.sync_capsule) return base::fail(std::string("无法同步字幕显示设置"));
  if (auto synced = deps.sync_capsule(); !synced) return base::fail(std::move(synced).error());
  if (enabled) {
    const LaunchResult launched = runtime.launch_assistant(false);
    if (!launched) return base::fail(launched.error());
    return runtime.power_on();
  }
  if (auto stopped = runtime.stop_assistant_process(); !stopped) {
    return base::fail(std::string(kStopDeferredPrefix) + stopped.error().message);
  }
  // Stopped or nothing to stop; an assistant this application did not start may still serve.
  if (runtime.probe_bridge_status()) return base::fail(std::string(kStillAnsweringText));
  return runtime.power_on();
}

}  // namespace quelto::app::assistant
