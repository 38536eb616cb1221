// Setup: the order of its steps, what each step does with the answers of the later
// subsystems, and the failures that end start-up.

#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"
#include "base/os_error.h"
#include "quelto-model/voice_session_hooks.h"

namespace quelto::app::testing {
namespace {

using model::RemoteModel;

// A mapping set told apart by its one application's name.
model::ButtonMappings tagged(const std::string& tag) {
  // The second field is left empty; only the name serves as the tag.
  model::ButtonMappings m;
  m.applications.push_back(model::CustomAppPick{tag, ""});
  return m;
}

// A mapping set with no applications reads as "<empty>", which is what the failed-file case
// expects to see installed.
std::string tag_of(const model::ButtonMappings& m) {
  return m.applications.empty() ? std::string("<empty>") : m.applications.front().name;
}

using SetupTest = AppFixture;

TEST_F(SetupTest, StepsRunInOrderAndRegisterTheState) {
  start();
  ASSERT_TRUE(setup_result_) << setup_result_.error().message;

  // The calls made on the setup thread itself, in order.
  const std::vector<std::string> expected = {
      "load_feature_modules(standalone)",
      "load_assistant_power",
      "start_restore_mcp_bridge",
      "migrate_standalone_legacy_config",
      "official_binding_startup",
      "open_settings_store",
      "load_settings_locked",
      "apply_launch_at_login_registry(false)",
      "prepare_radio_recovery",
      "start_windows_platform",
      "load_button_mappings_for_model",
      "lookup_active_scene",
      "active_scene_mappings(rc001)",
      "active_scene_mappings(g10)",
      "load_q5_store",
      "apply_button_bindings",
      "load_voice_hold_hotkey",
      "register_button_event_listeners",
      "spawn_alarm_confirmation_thread",
      "set_shortcut_capture_sink",
      "register_audio_listener",
      "register_connection_listener",
      "start_local_voice",
      "spawn_scene_foreground_thread",
      "record_capsule_owner",
      "restore_enhanced_keys_at_launch",
      "current_feature_modules",
  };
  // Only calls made on the setup thread are compared; the loop bodies recorded from spawned
  // threads are checked separately below.
  EXPECT_EQ(fake->call_names(setup_thread_), expected);

  // The threads' bodies run on their own threads.
  EXPECT_TRUE(fake->wait_for_call("forward_shortcut_capture_edges"));
  EXPECT_TRUE(fake->wait_for_call("button_map_request_loop"));
  EXPECT_TRUE(fake->wait_for_call("assistant_supervisor_loop"));
  EXPECT_TRUE(log().wait_for("input_supervisor model=Unknown phase=Idle listener=Stopped eligible=false"));
  EXPECT_TRUE(log().wait_for("app_exit graceful_exit_signal phase=completed terminal_result=passed reason=listening"));
  // The autostart waits five seconds on the clock first.
  EXPECT_FALSE(fake->called("start_assistant_autostart"));

  auto state = app_->state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->platform, platform);
  EXPECT_EQ(state->settings.path.filename(), "settings.json");
  EXPECT_TRUE(state->settings.standalone);
  EXPECT_TRUE(state->pending_update.empty());
  EXPECT_EQ(env_->startup_values->app_version.get(), std::optional<std::string>("0.4.130"));
  // The folder comes from APPDATA, and its name ends in ".standalone", which is what makes
  // settings.standalone true.
  EXPECT_EQ(env_->startup_values->app_config_dir.get(), dir_ / "roaming" / "app.tolvenard.narvelo.windows.standalone");
  EXPECT_TRUE(fake->start_hook());
  EXPECT_TRUE(fake->end_hook());
  EXPECT_TRUE(env_->host_callbacks->show_main_window());
  EXPECT_TRUE(env_->host_callbacks->assistant_work_action());
  EXPECT_TRUE(env_->host_callbacks->home_action());

  // The setup lines bracket it; the tray exists by the time the first is followed.
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "app_lifecycle event=desktop_shell_setup phase=started result=passed");
  // index_of gives the position in the log, so the setup-started line must come before the first
  // settings line.
  EXPECT_LT(log().index_of("desktop_shell_setup phase=started"), log().index_of("settings feature=application"));
  EXPECT_TRUE(log().contains(
      "app_lifecycle event=desktop_shell_setup phase=completed terminal_result=passed window_created=true "
      "state_managed=true"));
  EXPECT_TRUE(shell_->tray(kTrayId));
  EXPECT_TRUE(log().contains("settings feature=application action=load phase=completed terminal_result=passed"));
  EXPECT_TRUE(log().contains(
      "startup feature=launch_at_login action=sync phase=completed terminal_result=passed enabled=false"));
  EXPECT_TRUE(log().contains(
      "shortcut_settings feature=button_mapping action=load phase=completed terminal_result=passed enabled=true "
      "button_count=0"));
  EXPECT_TRUE(log().contains("q5_configuration action=startup result=ok"));
  EXPECT_TRUE(err().lines().empty());

  // The assistant autostart starts five seconds after setup.
  // Asleep on the clock: the raw-input supervisor, the graceful-exit listener, the autostart.
  ASSERT_TRUE(clock.wait_for_waiters(3));
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(fake->wait_for_call("start_assistant_autostart"));
}

// The autostart (still in its 5 s) and the supervisor (asleep between its looks) end with
// the shutdown, with no time passing; the autostart never runs its task.
TEST_F(SetupTest, TheAssistantThreadsEndWithTheShutdown) {
  // Keeps the fake supervisor asleep in 20 s steps, so it is still a live thread when the shutdown
  // comes.
  fake->supervisor_runs_until_stopped = true;
  start();
  ASSERT_TRUE(setup_result_) << setup_result_.error().message;
  ASSERT_TRUE(clock.wait_for_sleeper("quelto-assistant-autostart"));
  ASSERT_TRUE(clock.wait_for_sleeper("quelto-assistant-supervisor"));
  // No clock advance comes first: both named threads must end through their stop alone, before the
  // 5 s sleep or the 20 s sleep runs out.
  platform_shutdown(*app_);
  EXPECT_EQ(base::live_named_threads("quelto-assistant-autostart"), 0u);
  EXPECT_EQ(base::live_named_threads("quelto-assistant-supervisor"), 0u);
  EXPECT_FALSE(fake->called("start_assistant_autostart"));
  EXPECT_FALSE(log().contains("app_exit worker_stop"));
}

struct MappingsCase {
  const char* name;
  // With no value, the test answers the active-model lookup with a failure.
  std::optional<std::string> active_model;  // none: the profile store cannot be read
  std::vector<std::string> scenes;          // models whose profile has an active scene
  bool mappings_file_loads;
  // The mapping updates expected on the platform, in order, each as a model and the tag of the set
  // it received.
  std::vector<std::pair<RemoteModel, std::string>> installed;
};

// Gives each parameter a readable name in gtest's output instead of a byte dump.
void PrintTo(const MappingsCase& c, std::ostream* os) { *os << c.name; }

class SetupMappingsTest : public AppFixture, public ::testing::WithParamInterface<MappingsCase> {};

// Worked case "rc001": scene-rc001 goes to rc001, scene-g10 goes to g10, and then the file's set
// goes to the active model's engine, rc001.
TEST_P(SetupMappingsTest, EachEngineGetsItsSceneThenTheActiveOneTheMappingsFile) {
  const MappingsCase& c = GetParam();
  if (c.active_model) {
    fake->active_model_result = *c.active_model;
  } else {
    fake->active_model_result = base::fail(std::string("场景存储繁忙"));
  }
  for (const auto& model : c.scenes) fake->scene_mappings[model] = tagged("scene-" + model);
  if (c.mappings_file_loads) {
    fake->mappings_result = LoadedButtonMappings{tagged("file"), "enabled=true"};
  } else {
    fake->mappings_result = base::fail(std::string("读取按键映射失败"));
  }
  start();
  ASSERT_TRUE(setup_result_);

  std::vector<std::pair<RemoteModel, std::string>> installed;
  // mapping_updates keeps every install in order, so overwrites of one model by a later step stay
  // visible.
  for (const auto& u : platform->mapping_updates()) installed.emplace_back(u.model, tag_of(u.mappings));
  EXPECT_EQ(installed, c.installed);
  // The failure line and the stderr text must appear exactly when the mappings file fails, and
  // must be absent in every other case.
  EXPECT_EQ(log().contains("shortcut_settings feature=button_mapping action=load phase=completed "
                           "terminal_result=failed error_domain=settings error_code=parse_or_read_failed "
                           "reason=defaults_applied retryable=true"),
            !c.mappings_file_loads);
  EXPECT_EQ(err().contains("读取按键映射失败"), !c.mappings_file_loads);
}

// In "t1", the id matches no engine, so the file goes to rc001, and g10 gets nothing because it
// has no scene. In "mappings_file_fails", rc003 receives an empty set.
INSTANTIATE_TEST_SUITE_P(
    Models, SetupMappingsTest,
    ::testing::Values(
        MappingsCase{
            "rc001",
            "rc001",
            {"rc001", "g10"},
            true,
            {{RemoteModel::rc001, "scene-rc001"}, {RemoteModel::g10, "scene-g10"}, {RemoteModel::rc001, "file"}}},
        MappingsCase{
            "rc003",
            "rc003",
            {"rc003", "g10"},
            true,
            {{RemoteModel::rc003, "scene-rc003"}, {RemoteModel::g10, "scene-g10"}, {RemoteModel::rc003, "file"}}},
        MappingsCase{
            "g10",
            "g10",
            {"rc001", "g10"},
            true,
            {{RemoteModel::rc001, "scene-rc001"}, {RemoteModel::g10, "scene-g10"}, {RemoteModel::g10, "file"}}},
        MappingsCase{"t1", "t1", {"rc001"}, true, {{RemoteModel::rc001, "scene-rc001"}, {RemoteModel::rc001, "file"}}},
        MappingsCase{"no_profile_store", std::nullopt, {}, true, {{RemoteModel::rc001, "file"}}},
        MappingsCase{"mappings_file_fails", "rc003", {}, false, {{RemoteModel::rc003, "<empty>"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, SavedDevicesAreRestoredOnlyWhenTheSettingsHoldThem) {
  model::AppSettings s;
  // An endpoint id given without a name is not restored, and with no selected remote no remote
  // restore is asked for either.
  s.audio_endpoint_id = "{0.0.0.00000000}.{cable}";  // no name: no restore
  fake->settings_result = s;
  start();
  EXPECT_TRUE(platform->endpoint_restores().empty());
  EXPECT_TRUE(platform->remote_restores().empty());
}

TEST_F(SetupTest, FailedRestoresOfEndpointAndRemoteAreReported) {
  model::AppSettings s;
  s.audio_endpoint_id = "cable-in";
  s.audio_endpoint_name = "CABLE Input (VB-Audio Virtual Cable)";
  s.selected_remote_id = "BluetoothLE#e4:aa:ec:12:34:56";
  fake->settings_result = s;
  platform->fail_endpoint_restore(model::PlatformError::wasapi_worker_unavailable());
  platform->fail_remote_restore(model::PlatformError::ble_worker_unavailable());
  start();

  EXPECT_EQ(platform->endpoint_restores(),
            (std::vector<std::pair<std::string, std::string>>{{"cable-in", "CABLE Input (VB-Audio Virtual Cable)"}}));
  // Both restores are still requested exactly once with the saved values, even though each one
  // fails.
  EXPECT_EQ(platform->remote_restores(), std::vector<std::string>{"BluetoothLE#e4:aa:ec:12:34:56"});
  EXPECT_TRUE(
      log().contains("audio_endpoint action=restore phase=ipc_completed terminal_result=failed error_domain=platform "
                     "error_code=restore_request_failed reason=platform_rejected retryable=true"));
  EXPECT_TRUE(err().contains("恢复已保存的音频端点失败：WASAPI audio worker is unavailable"));
  // The remote's failure goes to standard error only.
  EXPECT_TRUE(err().contains("恢复已保存的小米语音遥控器失败：BLE worker is unavailable"));
  // The endpoint's failure is both logged and printed, while the remote's failure appears only on
  // standard error, with no log line at all.
  EXPECT_FALSE(log().contains("remote_restore"));
}

struct VoiceHoldCase {
  const char* name;
  MessageResult<std::optional<model::KeyChord>> loaded;
  const char* line;
  std::optional<model::KeyChord> installed;
};

void PrintTo(const VoiceHoldCase& c, std::ostream* os) { *os << c.name; }

class SetupVoiceHoldTest : public AppFixture, public ::testing::WithParamInterface<VoiceHoldCase> {};

TEST_P(SetupVoiceHoldTest, TheChordIsLoggedAndHandedToThePlatform) {
  fake->voice_hold_result = GetParam().loaded;
  start();
  EXPECT_TRUE(log().contains(GetParam().line)) << ::testing::PrintToString(lines());
  // The platform gets exactly one hotkey update; an unreadable chord installs nothing, just as a
  // missing one does.
  EXPECT_EQ(platform->hotkeys_set(), std::vector<std::optional<model::KeyChord>>{GetParam().installed});
}

// Three key codes, so the loaded chord is logged with key_count=3.
const model::KeyChord kThreeKeys{{model::KeyCode{0}, model::KeyCode{1}, model::KeyCode{2}}};

INSTANTIATE_TEST_SUITE_P(
    Chords, SetupVoiceHoldTest,
    ::testing::Values(
        VoiceHoldCase{"three_keys", std::optional<model::KeyChord>(kThreeKeys),
                      "shortcut_settings feature=voice_hold action=load phase=completed terminal_result=passed "
                      "enabled=true key_count=3",
                      kThreeKeys},
        VoiceHoldCase{"none", std::optional<model::KeyChord>(),
                      "shortcut_settings feature=voice_hold action=load phase=completed terminal_result=passed "
                      "enabled=false key_count=0",
                      std::nullopt},
        VoiceHoldCase{"unreadable", base::fail(std::string("读取按住说话快捷键失败：denied")),
                      "shortcut_settings feature=voice_hold action=load phase=completed terminal_result=failed "
                      "error_domain=settings error_code=parse_or_read_failed reason=disabled_fallback retryable=true",
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Five different steps fail, yet setup still completes with a passing line, and each failure
// leaves its own line in the log.
TEST_F(SetupTest, TolerableFailuresAreLoggedAndSetupGoesOn) {
  fake->settings_result = base::fail(std::string("settings unreadable"));
  fake->launch_at_login_result = base::fail(std::string("registry denied"));
  fake->official_binding_result = base::fail(std::string("no context"));
  fake->q5_apply_ok = false;
  fake->capsule_owner_result = base::fail(std::string("folder not creatable"));
  start();
  ASSERT_TRUE(setup_result_);

  for (const char* line : {
           "settings feature=application action=load phase=completed terminal_result=failed error_domain=settings "
           "error_code=parse_or_read_failed reason=defaults_applied retryable=true",
           "startup feature=launch_at_login action=sync phase=completed terminal_result=failed "
           "error_domain=windows_registry error_code=sync_failed reason=startup_preference_not_applied retryable=true",
           "q5_configuration action=startup result=failed disabled=true",
           "ai_capsule startup_failed folder not creatable",
           "app_lifecycle event=desktop_shell_setup phase=completed terminal_result=passed",
       }) {
    EXPECT_TRUE(log().contains(line)) << line;
  }
  // The binding's error text stays out of the log.
  EXPECT_TRUE(log().contains("official_binding context_unavailable"));
  // Only a fixed reason reaches the log; the error text "no context" does not.
  EXPECT_FALSE(log().contains("no context"));
  EXPECT_TRUE(err().contains("settings unreadable"));
  EXPECT_TRUE(err().contains("同步开机自启动设置失败：registry denied"));
  // Defaults after a failed load: launch at login is switched off.
  EXPECT_TRUE(fake->called("apply_launch_at_login_registry(false)"));
}

TEST_F(SetupTest, Vox3StartsOnlyWithItsModuleAndReportsItsFailure) {
  fake->modules.vox3 = true;
  fake->vox3_guard_result = base::fail(std::string("VOX3 helper missing"));
  start();
  // The failure message passes into the log line unchanged.
  EXPECT_TRUE(log().wait_for("vox3 startup_failed VOX3 helper missing"));
}

TEST_F(SetupTest, NoVox3ThreadWhileItsModuleIsOff) {
  start();
  ASSERT_TRUE(setup_result_);
  // With feature_modules' default vox3 off, the guard is never asked for and no vox3 line is
  // written.
  EXPECT_FALSE(fake->called("start_vox3_guard"));
  EXPECT_FALSE(log().contains("vox3"));
}

TEST_F(SetupTest, VoiceSessionHooksReachTheAssistantThroughTheProcessSlots) {
  // The current platform-core service fills the slots the remote link reads.
  auto core = services::make_platform_core_service();
  fake->listen_mode = std::string("listen");
  start();
  core->register_connection_listener(fake->start_hook());
  core->register_audio_listener(fake->end_hook());
  // The listen mode "listen" means no chord, so this returns false, and the skip line is logged.
  EXPECT_FALSE(model::run_voice_session_start_hook());
  model::run_voice_session_end_hook();
  EXPECT_EQ(fake->remote_voice_notifications(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(log().contains("voice_session mode=radezer action=skip_chord reason=direct_audio"));
}

struct FatalCase {
  const char* name;
  std::function<void(AppFixture&)> arrange;
  bool with_icon;
  const char* line;
  const char* message;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class SetupFatalTest : public AppFixture, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(SetupFatalTest, EndsStartupWithOneLineNamingTheFailure) {
  GetParam().arrange(*this);
  // The second argument decides whether the app icon exists; without it, tray creation fails.
  start(true, GetParam().with_icon);
  ASSERT_FALSE(setup_result_);
  // An empty expected message is found at position 0 of any string, so the no_roaming_folder case
  // checks only the log line.
  EXPECT_NE(setup_result_.error().message.find(GetParam().message), std::string::npos) << setup_result_.error().message;
  // Exactly one completion line, the failing one, and no passing line alongside it.
  EXPECT_EQ(log().count("desktop_shell_setup phase=completed"), 1u);
  EXPECT_TRUE(log().contains(GetParam().line)) << ::testing::PrintToString(lines());
  // Nothing after the failing step ran: no state, no completion line.
  EXPECT_FALSE(app_->state());
  // The shell's loop ends with the error.
  EXPECT_EQ(wait_for_exit(), std::optional<int>(-1));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SetupFatalTest,
    ::testing::Values(
        FatalCase{"no_roaming_folder", [](AppFixture& f) { f.vars_.erase("APPDATA"); }, true,
                  "app_lifecycle event=desktop_shell_setup phase=completed terminal_result=failed error_domain=setup "
                  "error_code=config_dir_unavailable reason=roaming_app_data_unavailable retryable=false",
                  ""},
        FatalCase{"invalid_feature_modules",
                  [](AppFixture& f) {
                    // Each feature-module kind maps to its own reason in the log line, while the
                    // message text is carried into the setup error.
                    f.fake->feature_modules_result = base::fail(settings::FeatureModulesLoadError{
                        settings::FeatureModulesLoadError::Kind::invalid, "功能配置无效，原文件已保留"});
                  },
                  true,
                  "error_domain=setup error_code=feature_modules_load_failed reason=invalid_feature_modules "
                  "retryable=false",
                  "功能配置无效，原文件已保留"},
        FatalCase{"unreadable_feature_modules",
                  [](AppFixture& f) {
                    f.fake->feature_modules_result = base::fail(settings::FeatureModulesLoadError{
                        settings::FeatureModulesLoadError::Kind::unreadable, "无法读取功能配置"});
                  },
                  true, "error_code=feature_modules_load_failed reason=feature_modules_unreadable retryable=false",
                  "无法读取功能配置"},
        FatalCase{"unsaved_feature_modules",
                  [](AppFixture& f) {
                    f.fake->feature_modules_result = base::fail(settings::FeatureModulesLoadError{
                        settings::FeatureModulesLoadError::Kind::not_saved, "功能配置保存失败"});
                  },
                  true, "error_code=feature_modules_load_failed reason=feature_modules_unavailable retryable=false",
                  "功能配置保存失败"},
        FatalCase{"no_icon", [](AppFixture&) {}, false,
                  "error_domain=setup error_code=tray_create_failed reason=app_icon_missing retryable=false",
                  "缺少应用图标，无法创建托盘"},
        FatalCase{"alarm_thread_refused",
                  [](AppFixture& f) { f.fake->alarm_thread_result = base::fail(base::os_error_from_errno(EAGAIN)); },
                  true, "error_code=thread_spawn_failed reason=alarm_confirmation_thread_refused retryable=false",
                  "failed to spawn thread"}),
    [](const auto& info) { return std::string(info.param.name); });

// An alarm subsystem that is not available is tolerated, unlike the EAGAIN spawn failure, which
// ends setup.
TEST_F(SetupTest, AnAbsentAlarmSubsystemIsNoFailure) {
  fake->alarm_thread_result = services::not_available_error("alarm confirmation");
  start();
  EXPECT_TRUE(setup_result_);
}

// Setup's failure line names its reason after the failure's kind.
TEST(SetupValuesTest, FailureReasonsFollowTheKind) {
  using ModulesKind = settings::FeatureModulesLoadError::Kind;
  // All four kinds are listed, so any kind whose reason changes is caught here.
  const std::pair<ModulesKind, std::string_view> modules[] = {
      {ModulesKind::folder_uncreatable, "config_dir_uncreatable"},
      {ModulesKind::unreadable, "feature_modules_unreadable"},
      {ModulesKind::invalid, "invalid_feature_modules"},
      {ModulesKind::not_saved, "feature_modules_unavailable"},
  };
  for (const auto& [kind, reason] : modules) {
    EXPECT_EQ(feature_modules_failure_reason(kind), reason);
  }
  const std::pair<TrayError::Kind, std::string_view> tray[] = {
      {TrayError::Kind::icon_missing, "app_icon_missing"},
      {TrayError::Kind::not_added, "tray_registration_failed"},
  };
  for (const auto& [kind, reason] : tray) {
    EXPECT_EQ(tray_failure_reason(kind), reason);
  }
}

TEST(SetupValuesTest, StandaloneIdentifiersAndEngineChoice) {
  EXPECT_TRUE(is_standalone_identifier("app.tolvenard.narvelo.windows.standalone"));
  EXPECT_TRUE(is_standalone_identifier("x.standalone"));
  // ".standalone" is exactly 11 bytes, and it still counts: the dot is part of the suffix, so a
  // bare "standalone" does not.
  EXPECT_TRUE(is_standalone_identifier(".standalone"));  // exactly 11 bytes
  EXPECT_FALSE(is_standalone_identifier("standalone"));
  EXPECT_FALSE(is_standalone_identifier("app.tolvenard.narvelo.windows"));
  EXPECT_EQ(xiaomi_model_for("rc003"), RemoteModel::rc003);
  EXPECT_EQ(xiaomi_model_for("g10"), RemoteModel::rc001);
  EXPECT_EQ(active_engine_model_for("q5"), RemoteModel::rc001);
  // The comparison is exact and case-sensitive, so "RC003" does not match rc003 and falls back to
  // rc001, just as "q5" does.
  EXPECT_EQ(active_engine_model_for("RC003"), RemoteModel::rc001);  // compared exactly
}

}  // namespace
}  // namespace quelto::app::testing
