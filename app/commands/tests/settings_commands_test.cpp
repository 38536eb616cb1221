/*
 * Exercises the settings commands for theme, launch at login, the subtitle switch, local
 * attendance and feature modules. Each test goes through a command table built over a scratch
 * folder. The fixture connects the commands to a settings store at config/settings.json, a
 * simulated registry file, fake module services, a PowerShell host and a manual clock, and it
 * collects the launch and theme log lines into one vector. SetUp loads the feature-module state
 * first, so every test starts from a first-run layout. call() parses the JSON arguments and runs
 * the entry's body, giving reply text or error text. Tests then compare files on disk, registry
 * values and log lines.
 */
#include "winport/sim/registry_sim.h"
#include "winport/sim/powershell_sim.h"
#include "app/commands/settings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/tests/fake_feature_module_services.h"
#include "app/settings/tests/settings_test_support.h"
#include "base/atomic_write.h"
#include "base/json/reader.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using settings::testing::CapturedLog;
using settings::testing::read_file;
using settings::testing::ScratchDir;
using settings::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The launch-at-login command writes its "Quelto" value under this key in the simulated registry.
constexpr const char* kRunPath = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The executable path reported to the command; the registry value holds this path in double
// quotes.
constexpr const char* kExe = "/opt/Quelto/bin/quelto";

// The feature-module file written at first start: every switch is false except input_controls.
constexpr const char* kStandaloneModules =
    R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
    R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
    R"("input_controls":true})";

class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest()
      : store_log(dir / "store.log"), modules_log(dir / "modules.log"), state(nullptr, modules_log.get()) {
    store = settings::open_settings_store(config / "settings.json");
    store.log = store_log.get();

    SettingsCommandContext context;
    // Returns a copy of the store, or nothing while state_registered is false, which stands for
    // the time before setup has registered the application state.
    context.settings_store = [this]() -> std::optional<settings::SettingsStore> {
      if (!state_registered) return std::nullopt;
      return store;
    };
    context.modules.state = &state;
    context.modules.services = &services;
    context.modules.powershell = &powershell;
    context.launch_at_login.registry = &registry;
    // The executable path lookup always succeeds here, so launch-at-login failures can only come
    // from the registry or the save.
    context.launch_at_login.executable_path = []() -> base::Result<std::string> { return std::string(kExe); };
    // Both the launch and the theme commands log into the same vector, so tests can check lines
    // from both in the order they were written.
    context.launch_at_login.log = [this](std::string line) { log.push_back(std::move(line)); };
    context.launch_at_login.clock = &clock;
    context.theme.log = [this](std::string line) { log.push_back(std::move(line)); };
    context.theme.clock = &clock;
    register_settings_commands(table, std::move(context));
  }

  // Start-up as setup runs it: the feature modules first, which also creates the folder.
  void SetUp() override { ASSERT_TRUE(state.load(config, true)); }

  base::Expected<std::string, std::string> call(std::string_view name, std::string_view args = "{}") {
    const CommandEntry* entry = table.find(name);
    if (entry == nullptr) return base::fail("no command " + std::string(name));
    auto value = json::parse(args);
    // Malformed JSON in a test's arguments becomes an error result instead of failing inside
    // parse.
    if (!value) return base::fail("bad test arguments: " + value.error());
    return entry->body(*value);
  }

  ScratchDir dir;
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  CapturedLog store_log;
  CapturedLog modules_log;
  settings::FeatureModuleState state;
  settings::SettingsStore store;
  settings::testing::FakeFeatureModuleServices services;
  winport::PowerShellHost powershell;
  winport::Registry registry{dir / "registry.json"};
  base::ManualClock clock;
  std::vector<std::string> log;
  // True by default; only the test of calls made before setup clears it.
  bool state_registered = true;
  CommandRegistry table;
};

// Comparing the size with the list means that adding or removing a command without updating this
// list fails the test.
TEST_F(SettingsCommandsTest, RegistersEveryCommandWithItsKind) {
  const struct {
    const char* name;
    CommandKind kind;
  } expected[] = {
      {"set_feature_modules", CommandKind::async},
      {"get_local_attendance_available", CommandKind::sync},
      {"get_launch_at_login", CommandKind::sync},
      {"set_launch_at_login", CommandKind::sync},
      {"get_subtitle_enabled", CommandKind::sync},
      {"get_theme_preference", CommandKind::async},
      {"set_theme_preference", CommandKind::async},
  };
  EXPECT_EQ(table.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const CommandEntry* entry = table.find(e.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, e.kind);
  }
}

// --- Theme --------------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, FirstThemeSaveWritesTheWholeDocumentAndItsLastGoodCopy) {
  ASSERT_FALSE(fs::exists(config / "settings.json"));
  // The reply is the preference written as a JSON string, so the expected value keeps its quotes.
  EXPECT_EQ(call("set_theme_preference", R"({"preference":"dark","operationId":"theme-1767225600000-1"})").value(),
            "\"dark\"");
  // The whole document is written on the first save, with every other field at its default and
  // only theme_preference changed. The last-good copy holds the same bytes.
  const std::string expected =
      "{\n"
      "  \"schema_version\": 3,\n"
      "  \"selected_remote_id\": null,\n"
      "  \"audio_endpoint_id\": null,\n"
      "  \"audio_endpoint_name\": null,\n"
      "  \"gain_db\": 0.0,\n"
      "  \"voice_trigger_mode\": \"hold\",\n"
      "  \"launch_at_login\": false,\n"
      "  \"subtitle_enabled\": true,\n"
      "  \"ai_capsule_content\": {\n"
      "    \"transcription\": true,\n"
      "    \"ai_reply\": true,\n"
      "    \"software_status\": true,\n"
      "    \"key_scene\": true\n"
      "  },\n"
      "  \"open_window_at_launch\": true,\n"
      "  \"check_prerelease_updates\": false,\n"
      "  \"theme_preference\": \"dark\",\n"
      "  \"usage_statistics\": {\n"
      "    \"days\": {}\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_file(config / "settings.json"), expected);
  EXPECT_EQ(read_file(config / "settings.last-good.json"), expected);
  EXPECT_EQ(call("get_theme_preference", R"({"operationId":"theme-1767225600000-2"})").value(), "\"dark\"");
  // Each call logs a requested line and a persisted line. elapsed_ms stays 0 because the manual
  // clock is never advanced.
  EXPECT_THAT(log, ElementsAre("theme_preference operation_id=theme-1767225600000-1 action=save phase=requested "
                               "preference=dark",
                               "theme_preference operation_id=theme-1767225600000-1 action=save phase=persisted "
                               "result=passed preference=dark elapsed_ms=0",
                               "theme_preference operation_id=theme-1767225600000-2 action=load phase=requested",
                               "theme_preference operation_id=theme-1767225600000-2 action=load phase=persisted "
                               "result=passed preference=dark elapsed_ms=0"));
}

// Variant names are case-sensitive ("Dark" fails), and each error names both the argument and the
// command.
TEST_F(SettingsCommandsTest, ThemeArgumentErrorsTouchNothing) {
  const struct {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"set_theme_preference", R"({"preference":"Dark","operationId":"t"})",
       "invalid args `preference` for command `set_theme_preference`: unknown variant `Dark`, expected one of "
       "`system`, `light`, `dark`"},
      {"set_theme_preference", R"({"preference":"sepia","operationId":"t"})",
       "invalid args `preference` for command `set_theme_preference`: unknown variant `sepia`, expected one of "
       "`system`, `light`, `dark`"},
      {"set_theme_preference", "{}",
       "invalid args `preference` for command `set_theme_preference`: command set_theme_preference missing "
       "required key preference"},
      {"set_theme_preference", R"({"preference":"dark"})",
       "invalid args `operationId` for command `set_theme_preference`: command set_theme_preference missing "
       "required key operationId"},
      {"get_theme_preference", "{}",
       "invalid args `operationId` for command `get_theme_preference`: command get_theme_preference missing "
       "required key operationId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(c.command, c.args).error(), c.error);
  }
  // A number in place of the operation id fails as a type error.
  EXPECT_THAT(call("get_theme_preference", R"({"operationId":5})").error(), HasSubstr("invalid type"));
  // Argument errors are caught before the store is touched or anything is logged.
  EXPECT_FALSE(fs::exists(config / "settings.json"));
  EXPECT_THAT(log, IsEmpty());
}

TEST_F(SettingsCommandsTest, ThemeCommandsPassTheStoresFailuresOn) {
  // Saves to settings.json fail with EISDIR while this guard lives, and the command passes the
  // store's error text on.
  const base::ScopedAtomicWriteFailureForTests blocked(config / "settings.json", EISDIR);
  EXPECT_EQ(call("set_theme_preference", R"({"preference":"light","operationId":"x y"})").error(),
            "保存外观设置失败：Is a directory (os error 5)");
  // The id "x y" is logged as operation_id=invalid, while the failure line still carries the
  // preference and its error fields.
  EXPECT_EQ(log.back(),
            "theme_preference operation_id=invalid action=save phase=persisted result=failed preference=light "
            "error_domain=settings error_code=save_failed reason=settings_save_failed retryable=true elapsed_ms=0");
}

TEST_F(SettingsCommandsTest, ADamagedSettingsFileIsRecoveredFromItsLastGoodCopy) {
  ASSERT_EQ(call("set_theme_preference", R"({"preference":"light","operationId":"a"})").value(), "\"light\"");
  const std::string good = read_file(config / "settings.json");
  // The file is cut to half its bytes, so it no longer parses.
  write_file(config / "settings.json", good.substr(0, good.size() / 2));  // cut off
  EXPECT_EQ(call("get_theme_preference", R"({"operationId":"b"})").value(), "\"light\"");
  // Reading restores the main file to the last-good bytes, and the damaged file is kept once as a
  // settings.corrupt-* file.
  EXPECT_EQ(read_file(config / "settings.json"), good);
  ASSERT_EQ(settings::testing::names_starting(config, "settings.corrupt-").size(), 1u);
  EXPECT_THAT(store_log.messages(),
              ElementsAre("settings action=recover result=passed source=last_good original_preserved=true"));

  // Neither usable: the defaults, and the subtitle query sees them too.
  write_file(config / "settings.json", "{\"theme_preference\":\"sepia\"}");
  write_file(config / "settings.last-good.json", "\xFF");
  // With neither file usable, the defaults apply: subtitles true and theme "system".
  EXPECT_EQ(call("get_subtitle_enabled").value(), "true");
  EXPECT_EQ(call("get_theme_preference", R"({"operationId":"c"})").value(), "\"system\"");
  // Across the two queries only one more corrupt copy appears, so the count goes from 1 to 2.
  EXPECT_EQ(settings::testing::names_starting(config, "settings.corrupt-").size(), 2u);
}

// --- Launch at login and the subtitle switch ----------------------------------------------

TEST_F(SettingsCommandsTest, LaunchAtLoginWritesTheRunValue) {
  // With no Run value present, the query answers false.
  EXPECT_EQ(call("get_launch_at_login").value(), "false");
  EXPECT_EQ(call("set_launch_at_login", R"({"enabled":true})").value(), "true");
  auto value = winport::RegistrySim(registry).read(kRunPath, "Quelto").value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, winport::RegistryType::sz);
  // The stored data is the executable path in double quotes, written as a REG_SZ value.
  EXPECT_EQ(value->data, winport::registry_sz_data("\"/opt/Quelto/bin/quelto\""));
  EXPECT_EQ(call("get_launch_at_login").value(), "true");
  // The choice is also saved in settings.json.
  EXPECT_THAT(read_file(config / "settings.json"), HasSubstr("\"launch_at_login\": true,"));

  EXPECT_EQ(call("set_launch_at_login", R"({"enabled":false})").value(), "false");
  // Disabling deletes the value, so the read finds nothing.
  EXPECT_EQ(winport::RegistrySim(registry).read(kRunPath, "Quelto").value(), std::nullopt);
  EXPECT_EQ(call("get_launch_at_login").value(), "false");
}

TEST_F(SettingsCommandsTest, LaunchAtLoginFailures) {
  // A string for enabled fails as a type error before the registry is touched.
  EXPECT_EQ(call("set_launch_at_login", R"({"enabled":"yes"})").error(),
            "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"yes\", expected a "
            "boolean");
  const struct {
    winport::RegistryOp op;
    bool enabled;
    const char* error;
  } cases[] = {
      {winport::RegistryOp::create_key, true, "创建 Windows 登录启动项失败：WIN32_ERROR(5)"},
      {winport::RegistryOp::set_value, true, "写入 Windows 登录启动项失败：WIN32_ERROR(5)"},
      {winport::RegistryOp::delete_value, false, "删除 Windows 登录启动项失败：WIN32_ERROR(5)"},
  };
  // An existing value is seeded so that the delete_value case has something to delete; a return of
  // 0 means the write succeeded.
  ASSERT_EQ(winport::RegistrySim(registry).write(kRunPath, "Quelto", {winport::RegistryType::sz, winport::registry_sz_data("x")}), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The code 5 given here appears in the expected text as WIN32_ERROR(5).
    winport::RegistrySim(registry).inject_failure(c.op, 5, 1);
    EXPECT_EQ(call("set_launch_at_login", c.enabled ? R"({"enabled":true})" : R"({"enabled":false})").error(), c.error);
  }
  // None of the registry failures above writes settings.json.
  EXPECT_FALSE(fs::exists(config / "settings.json"));

  // The save fails after the registry changed: the registry is put back.
  const base::ScopedAtomicWriteFailureForTests blocked(config / "settings.json", EISDIR);
  EXPECT_EQ(call("set_launch_at_login", R"({"enabled":true})").error(),
            "保存开机自启动设置失败：Is a directory (os error 5)");
  // After the failed save, no Run value remains, even though one was seeded earlier.
  EXPECT_EQ(winport::RegistrySim(registry).read(kRunPath, "Quelto").value(), std::nullopt);
}

TEST_F(SettingsCommandsTest, SubtitleSwitch) {
  EXPECT_EQ(call("get_subtitle_enabled").value(), "true");
  // Writing the subtitle flag through the store directly shows that the query reads the stored
  // value.
  ASSERT_TRUE(settings::save_capsule_display_settings(store, false, std::nullopt));
  EXPECT_EQ(call("get_subtitle_enabled").value(), "false");
  fs::remove(config / "settings.json");
  // A folder in place of the file makes reading fail, and the query reports that failure instead
  // of falling back to defaults as it does for damaged content.
  fs::create_directory(config / "settings.json");
  EXPECT_EQ(call("get_subtitle_enabled").error(), "读取应用设置失败：Is a directory (os error 5)");
}

TEST_F(SettingsCommandsTest, CommandsNeedingTheStateFailBeforeSetupRegisteredIt) {
  // Each command that needs the store fails with the same text, and enabling launch at login
  // leaves the registry unchanged.
  state_registered = false;
  for (auto [name, args] :
       {std::pair{"get_subtitle_enabled", "{}"}, std::pair{"set_launch_at_login", R"({"enabled":true})"},
        std::pair{"get_theme_preference", R"({"operationId":"a"})"},
        std::pair{"set_theme_preference", R"({"preference":"dark","operationId":"a"})"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, args).error(), "application state is not registered");
  }
  EXPECT_EQ(winport::RegistrySim(registry).read(kRunPath, "Quelto").value(), std::nullopt);
}

// --- Feature modules ----------------------------------------------------------------------

TEST_F(SettingsCommandsTest, FeatureModulesAtFirstStartAndTheirQueries) {
  // After SetUp, the file and the in-memory state encode to the same standalone defaults.
  EXPECT_EQ(read_file(config / "feature-modules.json"), kStandaloneModules);
  EXPECT_EQ(json::encode(state.current()).value(), kStandaloneModules);

  EXPECT_EQ(call("get_local_attendance_available").value(), "false");
  // Only a regular file named attendance-local.enabled counts; a folder with that name does not,
  // and an empty file does.
  fs::create_directory(config / "attendance-local.enabled");
  EXPECT_EQ(call("get_local_attendance_available").value(), "false");  // a folder does not count
  fs::remove(config / "attendance-local.enabled");
  write_file(config / "attendance-local.enabled", "");
  EXPECT_EQ(call("get_local_attendance_available").value(), "true");
}

TEST_F(SettingsCommandsTest, SetFeatureModulesSavesAndAnswersTheEffectiveSwitches) {
  // A missing key is false, except input_controls; home needs cloud.
  EXPECT_EQ(call("set_feature_modules", R"({"modules":{"home":true,"vox3":true}})").value(),
            R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
            R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
            R"("input_controls":true})");
  EXPECT_THAT(services.calls, ElementsAre("component remote", "component vox3", "capsule"));
  // input_controls stays false when it is given explicitly, and home stays true because cloud is
  // on.
  EXPECT_EQ(call("set_feature_modules", R"({"modules":{"cloud":true,"home":true,"input_controls":false}})").value(),
            R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":true,)"
            R"("home":true,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
            R"("input_controls":false})");
  EXPECT_EQ(read_file(config / "feature-modules.json"),
            R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":true,)"
            R"("home":true,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
            R"("input_controls":false})");
  // The saved log line reports the switches under its own names.
  EXPECT_THAT(modules_log.messages().back(),
              "feature_modules phase=saved ai=false wechat=false group=false automation=false pc=false cloud=true "
              "home=true cloud_automation=false");

  // A request that includes attendance is rejected with this text.
  EXPECT_EQ(
      call("set_feature_modules", R"({"modules":{"attendance":true,"radezer":true,"cloud":true,"mcp":true}})").error(),
      "课堂与课时仅供本机定制使用");
}

// Field names are case-sensitive. None of these errors calls the services or changes the module
// file.
TEST_F(SettingsCommandsTest, SetFeatureModulesArgumentErrors) {
  const std::string before = read_file(config / "feature-modules.json");
  EXPECT_EQ(call("set_feature_modules", "{}").error(),
            "invalid args `modules` for command `set_feature_modules`: command set_feature_modules missing required "
            "key modules");
  EXPECT_EQ(call("set_feature_modules", R"({"modules":{"radezer":"yes"}})").error(),
            "invalid args `modules` for command `set_feature_modules`: invalid type: string \"yes\", expected a "
            "boolean");
  EXPECT_EQ(call("set_feature_modules", R"({"modules":{"Radezer":true}})").error(),
            "invalid args `modules` for command `set_feature_modules`: unknown field `Radezer`, expected one of "
            "`radezer`, `wechat`, `group_watch`, `automation`, `mcp`, `cloud`, `home`, `cloud_automation`, "
            "`attendance`, `vox3`, `window_recognition`, `input_controls`");
  EXPECT_THAT(services.calls, IsEmpty());
  EXPECT_EQ(read_file(config / "feature-modules.json"), before);
}

TEST_F(SettingsCommandsTest, SetFeatureModulesWithThisBuildsServices) {
  // Uses the build's real services in place of the fake ones, on a registry of its own.
  auto current = settings::make_current_feature_module_services();
  SettingsCommandContext context;
  context.modules.state = &state;
  context.modules.services = current.get();
  context.modules.powershell = &powershell;
  CommandRegistry this_build;
  register_settings_commands(this_build, std::move(context));
  auto set = [&](std::string_view args) {
    return this_build.find("set_feature_modules")->body(json::parse(args).value());
  };
  // The real download job: here the installer cannot be started.
  winport::PowerShellSim(winport::powershell()).set_start_failure(winport::powershell_not_found_error());
  EXPECT_EQ(set(R"({"modules":{"mcp":true}})").error(), "无法启动组件下载器");
  winport::PowerShellSim(winport::powershell()).set_start_failure(std::nullopt);
  // The failed mcp request leaves the module file at its first-start content.
  EXPECT_EQ(read_file(config / "feature-modules.json"), kStandaloneModules);
  // The cloud request fails at a later step, but the module file already holds "cloud":true, so
  // the save comes before the step that failed.
  EXPECT_EQ(set(R"({"modules":{"cloud":true}})").error(), "无法同步字幕显示设置");
  EXPECT_THAT(read_file(config / "feature-modules.json"), HasSubstr(R"("cloud":true)"));
}

}  // namespace
}  // namespace quelto::app::commands
