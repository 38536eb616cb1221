/*
 * Tests change_feature_modules against a temporary standalone configuration folder, with the
 * recording fake as services and the PowerShell simulator as powershell. The fixture loads the
 * switch state before each test, and start_with saves switches directly to stand for an earlier
 * change. Component jobs and refusals leave the saved file untouched. After the save, the capsule
 * is synced and what changed is stopped or started. A failure in those later steps is returned,
 * but the saved switches stay.
 */
#include "winport/sim/powershell_sim.h"
#include "app/settings/feature_module_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/tests/fake_feature_module_services.h"
#include "app/settings/tests/settings_test_support.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

model::Modules none_on() {
  model::Modules m;
  m.input_controls = false;
  return m;
}

// No switch on but those named.
model::Modules with(std::initializer_list<bool model::Modules::*> on) {
  model::Modules m = none_on();
  // Uses a pointer to member per switch, so a case names the switches it wants, as in
  // with({&model::Modules::mcp}).
  for (bool model::Modules::*member : on) m.*member = true;
  return m;
}

class FeatureModuleChangeTest : public ::testing::Test {
 protected:
  // log is declared before state and is handed to it, so it must be constructed first; dir,
  // declared earlier still, gives log its folder.
  FeatureModuleChangeTest() : log(dir / "diagnostic.log"), state(nullptr, log.get()) {
    env.state = &state;
    env.services = &services;
    env.powershell = &powershell;
  }

  // The tests comparing with standalone_default_modules show that the loaded state starts at those
  // defaults.
  void SetUp() override { ASSERT_TRUE(state.load(config, true)); }

  fs::path file() const { return config / kFeatureModulesFileName; }

  // The switches saved directly, as if an earlier change had turned them on.
  void start_with(const model::Modules& m) { ASSERT_TRUE(state.save(m)); }

  ScratchDir dir;
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  CapturedLog log;
  FeatureModuleState state;
  testing::FakeFeatureModuleServices services;
  winport::PowerShellHost powershell;
  FeatureModuleChangeEnv env;
};

TEST_F(FeatureModuleChangeTest, TheAskedForSwitchesNeedTheirComponentsFirst) {
  // Maps switches to the component jobs that must run before them, in one fixed order across
  // switches. mcp, wechat, automation and radezer need ai; vox3 needs remote then vox3; window
  // recognition needs vision; cloud and home need none.
  const struct {
    const char* name;
    model::Modules requested;
    std::vector<std::string> jobs;
  } cases[] = {
      {"nothing", none_on(), {}},
      {"mcp only", with({&model::Modules::mcp}), {"component ai"}},
      {"wechat", with({&model::Modules::wechat}), {"component ai"}},
      {"automation", with({&model::Modules::automation}), {"component ai"}},
      {"cloud needs none", with({&model::Modules::cloud, &model::Modules::home}), {}},
      {"vox3", with({&model::Modules::vox3}), {"component remote", "component vox3"}},
      {"window recognition", with({&model::Modules::window_recognition}), {"component vision"}},
      {"all three",
       with({&model::Modules::radezer, &model::Modules::vox3, &model::Modules::window_recognition}),
       {"component ai", "component remote", "component vox3", "component vision"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.calls.clear();
    ASSERT_TRUE(change_feature_modules(c.requested, env));
    std::vector<std::string> jobs;
    for (const std::string& call : services.calls) {
      // rfind at position 0 is a prefix test: only component job labels are kept, and capsule and
      // start calls are dropped.
      if (call.rfind("component ", 0) == 0) jobs.push_back(call);
    }
    EXPECT_EQ(jobs, c.jobs);
  }
  // Asking for vox3 and window recognition runs their jobs, but the switches stay off.
  EXPECT_FALSE(state.current().vox3);
}

TEST_F(FeatureModuleChangeTest, RefusalsBeforeTheSaveChangeNothing) {
  // The file text before any attempt; every refusal below must leave it byte for byte.
  const std::string before = read_file(file());
  model::Modules requested = none_on();
  requested.radezer = requested.vox3 = true;

  // radezer needs ai, and vox3 needs remote and vox3. The vox3 job fails after the two before it
  // ran, and the change stops there.
  services.component_failures["vox3"] = "组件下载失败：vox3";
  EXPECT_EQ(change_feature_modules(requested, env).error(), "组件下载失败：vox3");
  EXPECT_THAT(services.calls, ElementsAre("component ai", "component remote", "component vox3"));
  services.component_failures.clear();

  services.updating = true;
  // With no component failure set, this refusal comes from the updating flag alone.
  EXPECT_EQ(change_feature_modules(requested, env).error(), "岚宝正在更新，请稍后重试");
  services.updating = false;

  model::Modules attendance = none_on();
  attendance.attendance = true;
  EXPECT_EQ(change_feature_modules(attendance, env).error(), "课堂与课时仅供本机定制使用");

  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(state.current(), standalone_default_modules());
  // No capsule sync happened, since none of these changes reached the save.
  EXPECT_THAT(services.synced, IsEmpty());
}

TEST_F(FeatureModuleChangeTest, TheCapsuleFollowsEveryChangeAfterTheSave) {
  model::Modules requested = none_on();
  requested.cloud = true;
  requested.home = true;
  auto after = change_feature_modules(requested, env);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, requested);
  // The returned modules equal the request, and the capsule was synced once with them.
  EXPECT_THAT(services.synced, ElementsAre(requested));

  services.failures["capsule"] = "无法同步字幕显示设置";
  requested.home = false;
  // A capsule failure after the save is returned as the error.
  EXPECT_EQ(change_feature_modules(requested, env).error(), "无法同步字幕显示设置");
  EXPECT_EQ(state.current(), requested);  // saved all the same
}

TEST_F(FeatureModuleChangeTest, TurningTheAssistantOffStopsIt) {
  model::Modules on = none_on();
  on.radezer = on.wechat = true;
  start_with(on);
  model::Modules off = on;
  off.radezer = false;
  ASSERT_TRUE(change_feature_modules(off, env));
  // Turning radezer off still runs the ai job, because wechat, still on, needs it; then the
  // capsule sync, then the stop.
  EXPECT_THAT(services.calls, ElementsAre("component ai", "capsule", "stop"));
  EXPECT_TRUE(state.current().wechat);  // turning radezer off leaves wechat as it is

  start_with(on);
  services.calls.clear();
  services.failures["stop"] = "exit timed out after 20 s";
  // The stop's own text is wrapped in the deferred-exit message and returned, but radezer is saved
  // as off.
  EXPECT_EQ(change_feature_modules(off, env).error(), "岚宝尚未正常退出，已延期：exit timed out after 20 s");
  EXPECT_FALSE(state.current().radezer);
}

TEST_F(FeatureModuleChangeTest, TurningComputerControlOffStopsItsClient) {
  model::Modules on = none_on();
  on.mcp = true;
  start_with(on);
  // A nonzero exit with error output still counts as a stopped client; only a failed start or a
  // killed child fails the stop, as the later cases show.
  winport::PowerShellSim(powershell).set_output(winport::PowerShellOutput{1, "", "no such process"});  // ignored
  ASSERT_TRUE(change_feature_modules(none_on(), env));
  const auto runs = winport::PowerShellSim(powershell).runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0].program, ::testing::EndsWith("\\WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_THAT(runs[0].arguments, ElementsAre("-NoProfile", "-NonInteractive", "-Command", kStopComputerControlScript));
  EXPECT_TRUE(runs[0].no_window);
  // 211 is the length of the script text shown below, so any change to the script fails here as
  // well as on the text.
  EXPECT_EQ(runs[0].arguments[3].size(), 211u);
  EXPECT_EQ(runs[0].arguments[3],
            "Get-CimInstance Win32_Process -Filter \"Name='pythonw.exe' or Name='python.exe'\" | Where-Object { "
            "$_.ExecutablePath -like '*radezer_mcp_desktop_client*' } | ForEach-Object { Stop-Process -Id "
            "$_.ProcessId -Force }");

  start_with(on);
  // When PowerShell cannot start, the change fails with the restart text, although mcp is saved
  // off.
  winport::PowerShellSim(powershell).set_start_failure(winport::powershell_not_found_error());
  EXPECT_EQ(change_feature_modules(none_on(), env).error(), "功能已移除，但电脑控制进程退出失败，请重启岚咏");
  EXPECT_FALSE(state.current().mcp);
  // A stop ended from elsewhere did not end the client either.
  start_with(on);
  winport::PowerShellSim(powershell).set_start_failure(std::nullopt);
  // The run starts, but the child dies by signal 9; the result is the same restart text.
  winport::PowerShellSim(powershell).set_child_script(winport::PowerShellChildScript{.signal = 9});
  EXPECT_EQ(change_feature_modules(none_on(), env).error(), "功能已移除，但电脑控制进程退出失败，请重启岚咏");
  // Nothing to stop when it was off before.
  winport::PowerShellSim(powershell).clear_runs();
  // mcp was already off after the previous change, so no PowerShell run happens.
  EXPECT_TRUE(change_feature_modules(none_on(), env));
  EXPECT_THAT(winport::PowerShellSim(powershell).runs(), IsEmpty());
}

TEST_F(FeatureModuleChangeTest, TurningSwitchesOnStartsTheAssistantAndRestoresTheBridge) {
  model::Modules on = none_on();
  on.radezer = on.mcp = on.automation = true;
  ASSERT_TRUE(change_feature_modules(on, env));
  // In order: the ai job for the requested switches, the capsule sync, the assistant start, then
  // the bridge restore.
  EXPECT_THAT(services.calls, ElementsAre("component ai", "capsule", "start", "restore mcp"));

  // Already on: the component job still runs, nothing starts again.
  services.calls.clear();
  ASSERT_TRUE(change_feature_modules(on, env));
  EXPECT_THAT(services.calls, ElementsAre("component ai", "capsule"));

  start_with(none_on());
  services.calls.clear();
  services.failures["start"] = "岚宝启动失败: The system cannot find the file specified. (os error 2)";
  EXPECT_EQ(change_feature_modules(on, env).error(),
            "岚宝启动失败: The system cannot find the file specified. (os error 2)");
  EXPECT_THAT(services.calls, ElementsAre("component ai", "capsule", "start"));  // no restore after a failure
  // radezer stays on in the saved state although the start failed.
  EXPECT_TRUE(state.current().radezer);
}

TEST_F(FeatureModuleChangeTest, ThisBuildsServicesFailAtTheirOwnSteps) {
  // The services this build really uses instead of the fake; the download and capsule steps fail
  // here with their own texts.
  auto current = make_current_feature_module_services();
  env.services = current.get();
  model::Modules requested = none_on();
  requested.radezer = true;
  // The real download job: here the installer cannot be started.
  winport::PowerShellSim(winport::powershell()).set_start_failure(winport::powershell_not_found_error());
  // The download job fails before the save, so the state keeps the defaults.
  EXPECT_EQ(change_feature_modules(requested, env).error(), "无法启动组件下载器");
  winport::PowerShellSim(winport::powershell()).set_start_failure(std::nullopt);
  EXPECT_EQ(state.current(), standalone_default_modules());

  // A change that needs no component is saved, then the capsule step fails.
  EXPECT_EQ(change_feature_modules(none_on(), env).error(), "无法同步字幕显示设置");
  // The saved file is compact JSON naming every switch in this member order, all false after
  // none_on().
  EXPECT_EQ(read_file(file()),
            R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
            R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
            R"("input_controls":false})");
}

}  // namespace
}  // namespace quelto::app::settings
