#include "app/settings/feature_module_change.h"

#include <memory>
#include <utility>

#include "app/assistant/powershell_run.h"

namespace quelto::app::settings {

namespace {

FeatureModuleServices& services_of(const FeatureModuleChangeEnv& env) {
  if (env.services != nullptr) return *env.services;
  static auto* current = new std::shared_ptr<FeatureModuleServices>(make_current_feature_module_services());
  return **current;
}

}  // namespace

base::Expected<model::Modules, std::string> change_feature_modules(const model::Modules& requested,
                                                            const FeatureModuleChangeEnv& env) {
  FeatureModuleState& state = env.state != nullptr ? *env.state : feature_module_state();
  FeatureModuleServices& services = services_of(env);
  winport::PowerShellHost& powershell = env.powershell != nullptr ? *env.powershell : winport::powershell();

  const model::Modules before = state.current();
  // The requested values before any rule: asking for vox3 or window recognition needs
  // their components although this build keeps both switches off.
  if (requested.radezer || requested.mcp || requested.wechat || requested.automation) {
    if (auto done = services.run_component_job("ai"); !done) return base::fail(std::move(done).error());
  }
  if (requested.vox3) {
    for (const char* component : {"remote", "vox3"}) {
      if (auto done = services.run_component_job(component); !done) return base::fail(std::move(done).error());
    }
  }
  if (requested.window_recognition) {
    if (auto done = services.run_component_job("vision"); !done) return base::fail(std::move(done).error());
  }
  if (services.assistant_updating()) return base::fail(std::string("岚宝正在更新，请稍后重试"));

  auto saved = state.save(requested);
  if (!saved) return base::fail(std::move(saved).error());
  const model::Modules after = *saved;

  if (auto synced = services.sync_capsule_display(after); !synced) return base::fail(std::move(synced).error());
  if (before.radezer && !after.radezer) {
    if (auto stopped = services.stop_assistant(); !stopped) {
      return base::fail("岚宝尚未正常退出，已延期：" + stopped.error());
    }
  }
  if (before.mcp && !after.mcp) {
    // Its exit code and output do not matter: the script finds no process when none runs.
    // A run that did not end by itself (its limit passed) is a failure like one that could
    // not start.
    if (!assistant::run_powershell_command(kStopComputerControlScript, {}, kStopComputerControlLimit,
                                              windows::ProgramEnv{.host = &powershell})) {
      return base::fail(std::string("功能已移除，但电脑控制进程退出失败，请重启岚咏"));
    }
  }
  if (!before.radezer && after.radezer) {
    if (auto started = services.start_assistant(); !started) return base::fail(std::move(started).error());
  }
  if (!before.mcp && after.mcp) services.restore_mcp_bridge();
  return after;
}

}  // namespace quelto::app::settings
