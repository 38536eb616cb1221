/*
 * Tests launch-at-login handling over a simulated registry: checking whether the per-user Run
 * value "Quelto" names the running executable, writing or deleting that value, and
 * set_launch_at_login, which writes the registry before the settings file and undoes the registry
 * change if the settings save fails. LaunchAtLoginEnv injects the registry, the executable-path
 * lookup, the log and error sinks and the clock, so tests can change the executable path, inject
 * OS errors and control elapsed time. Startup sync, the subtitle switch and the path comparison
 * helpers are covered as well.
 */
#include "winport/sim/registry_sim.h"
#include "app/settings/launch_at_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/tests/settings_test_support.h"
#include "base/atomic_write.h"
#include "base/json/reader.h"
#include "base/os_error.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using testing::ScratchDir;
using winport::RegistryOp;
using winport::RegistryType;
using winport::RegistryValue;

// This is the per-user Run key that holds the value named "Quelto".
constexpr const char* kRunPath = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Copies the bytes as they are, with no UTF-16 encoding, to show that data which is not UTF-16 is
// not recognized.
std::vector<std::uint8_t> raw(std::string_view s) { return {s.begin(), s.end()}; }

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // The config folder is created before the store is opened so that saves have a parent folder.
  // The executable_path lambda reads exe and exe_error when it is called, so tests can change them
  // afterwards.
  LaunchAtLoginTest() {
    fs::create_directories(config);
    store = open_settings_store(config / "settings.json");
    env.registry = &registry;
    env.executable_path = [this]() -> base::Result<std::string> {
      if (exe_error) return base::fail(*exe_error);
      return exe;
    };
    env.log = [this](std::string line) { log.push_back(std::move(line)); };
    env.error_output = [this](std::string_view line) { errors.emplace_back(line); };
    env.clock = &clock;
  }

  void put_run_value(RegistryValue value) { ASSERT_EQ(winport::RegistrySim(registry).write(kRunPath, "Quelto", std::move(value)), 0u); }
  void put_run_text(std::string_view text) { put_run_value({RegistryType::sz, winport::registry_sz_data(text)}); }
  // Reads the value back, giving nullopt when none exists. value() unwraps the read's result and
  // assumes the read itself succeeded.
  std::optional<RegistryValue> run_value() { return winport::RegistrySim(registry).read(kRunPath, "Quelto").value(); }
  RegistryValue quoted(std::string_view path) const {
    return {RegistryType::sz, winport::registry_sz_data("\"" + std::string(path) + "\"")};
  }
  void block_settings_save() { blocked_save.emplace(config / "settings.json", EISDIR); }

  ScratchDir dir;
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  SettingsStore store;
  winport::Registry registry{dir / "registry.json"};
  std::string exe = "/opt/Quelto/bin/quelto";
  std::optional<base::Error> exe_error;
  base::ManualClock clock;
  std::vector<std::string> log;
  std::vector<std::string> errors;
  LaunchAtLoginEnv env;
  std::optional<base::ScopedAtomicWriteFailureForTests> blocked_save;
};

// Matching rules: surrounding whitespace and trailing NULs are trimmed, and quotes are stripped,
// even without a closing quote. ASCII case and slash direction are ignored, and arguments after an
// unquoted path are dropped. The registry type is not checked, but the data must decode as UTF-16,
// and the whole path must match, not just a prefix of it.
TEST_F(LaunchAtLoginTest, RegisteredStateFollowsThePathTheValueNames) {
  EXPECT_FALSE(is_launch_at_login_registered(env));  // no key
  const struct {
    const char* name;
    RegistryValue value;
    bool registered;
  } cases[] = {
      {"quoted", quoted("/opt/Quelto/bin/quelto"), true},
      {"other letter case", quoted("/OPT/quelto/BIN/Quelto"), true},
      {"backslashes", quoted("\\opt\\Quelto\\bin\\quelto"), true},
      {"unquoted", {RegistryType::sz, winport::registry_sz_data("/opt/Quelto/bin/quelto")}, true},
      {"unquoted with arguments",
       {RegistryType::sz, winport::registry_sz_data("/opt/Quelto/bin/quelto --hidden")},
       true},
      {"spaces and NULs around",
       {RegistryType::sz, winport::registry_sz_data(" \t\"/opt/Quelto/bin/quelto\"  \0\0"s)},
       true},
      {"spaces inside the quotes", quoted(" /opt/Quelto/bin/quelto "), true},
      {"no closing quote", {RegistryType::sz, winport::registry_sz_data("\"/opt/Quelto/bin/quelto")}, true},
      {"any registry type", {RegistryType::binary, winport::registry_sz_data("\"/opt/Quelto/bin/quelto\"")}, true},
      {"another program", quoted("/opt/Other/other"), false},
      {"a prefix of the path", quoted("/opt/Quelto/bin/quelt"), false},
      {"empty text", {RegistryType::sz, winport::registry_sz_data("")}, false},
      {"empty quotes", quoted(""), false},
      {"no data", {RegistryType::sz, {}}, false},
      {"a number", {RegistryType::dword, {1, 0, 0, 0}}, false},
      {"UTF-8 bytes instead of UTF-16", {RegistryType::sz, raw("\"/opt/Quelto/bin/quelto\"")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_run_value(c.value);
    EXPECT_EQ(is_launch_at_login_registered(env), c.registered);
  }
}

// An unquoted path is cut at its first space, so "/opt/My" is compared and does not match, while
// the quoted form does.
TEST_F(LaunchAtLoginTest, AnUnquotedPathWithASpaceIsComparedUpToTheSpace) {
  exe = "/opt/My Apps/quelto";
  put_run_text("/opt/My Apps/quelto");
  EXPECT_FALSE(is_launch_at_login_registered(env));
  put_run_value(quoted("/opt/My Apps/quelto"));
  EXPECT_TRUE(is_launch_at_login_registered(env));
  // Only ASCII letters are folded.
  exe = "/opt/\xC3\xA9/quelto";                   // é
  put_run_value(quoted("/opt/\xC3\x89/quelto"));  // É
  EXPECT_FALSE(is_launch_at_login_registered(env));
}

// Every injected registry failure, and a failed executable-path lookup, reads as not registered
// rather than as an error.
TEST_F(LaunchAtLoginTest, EveryErrorReadsAsNotRegistered) {
  put_run_value(quoted(exe));
  ASSERT_TRUE(is_launch_at_login_registered(env));
  for (RegistryOp op : {RegistryOp::open_key, RegistryOp::query_value_info, RegistryOp::query_value}) {
    SCOPED_TRACE(std::string(winport::registry_op_name(op)));
    winport::RegistrySim(registry).inject_failure(op, 5, 1);
    EXPECT_FALSE(is_launch_at_login_registered(env));
  }
  exe_error = base::os_error_from_errno(ENOENT);
  EXPECT_FALSE(is_launch_at_login_registered(env));
}

// Trace: the quoted path is 24 ASCII characters, each followed by a zero byte, plus two zero bytes
// for the terminator, making 50 bytes.
TEST_F(LaunchAtLoginTest, EnablingWritesTheQuotedPathAsUtf16WithItsNul) {
  put_run_value(quoted("/opt/Other/other"));  // a stale value is overwritten
  ASSERT_TRUE(apply_launch_at_login_registry(true, env));
  const std::optional<RegistryValue> value = run_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, RegistryType::sz);
  std::vector<std::uint8_t> expected;
  for (char c : std::string("\"/opt/Quelto/bin/quelto\"")) {
    expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0);
  }
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(value->data, expected);
  EXPECT_TRUE(is_launch_at_login_registered(env));

  ASSERT_TRUE(apply_launch_at_login_registry(false, env));
  EXPECT_EQ(run_value(), std::nullopt);
  // Deleting what is not there, or under a key that is missing or cannot be opened, succeeds.
  EXPECT_TRUE(apply_launch_at_login_registry(false, env));
  winport::Registry empty{dir / "empty-registry.json"};
  LaunchAtLoginEnv no_key = env;
  no_key.registry = &empty;
  EXPECT_TRUE(apply_launch_at_login_registry(false, no_key));
  put_run_value(quoted(exe));
  winport::RegistrySim(registry).inject_failure(RegistryOp::open_key, 5, 1);
  // Opening the key fails, so the delete is skipped yet still counts as success, and the value
  // remains.
  EXPECT_TRUE(apply_launch_at_login_registry(false, env));
  EXPECT_TRUE(run_value());
}

// Messages embed the OS error text or WIN32_ERROR(code). When set_value fails after the key was
// created, no value is left behind.
TEST_F(LaunchAtLoginTest, RegistryFailuresAreReportedWithTheirCodes) {
  exe_error = base::os_error_from_errno(ENOENT);
  EXPECT_EQ(apply_launch_at_login_registry(true, env).error(),
            "获取应用程序路径失败：No such file or directory (os error 2)");
  exe_error.reset();

  winport::RegistrySim(registry).inject_failure(RegistryOp::create_key, 5, 1);
  EXPECT_EQ(apply_launch_at_login_registry(true, env).error(), "创建 Windows 登录启动项失败：WIN32_ERROR(5)");
  winport::RegistrySim(registry).inject_failure(RegistryOp::set_value, 1016, 1);
  EXPECT_EQ(apply_launch_at_login_registry(true, env).error(), "写入 Windows 登录启动项失败：WIN32_ERROR(1016)");
  EXPECT_EQ(run_value(), std::nullopt);

  put_run_value(quoted(exe));
  winport::RegistrySim(registry).inject_failure(RegistryOp::delete_value, 5, 1);
  EXPECT_EQ(apply_launch_at_login_registry(false, env).error(), "删除 Windows 登录启动项失败：WIN32_ERROR(5)");
  EXPECT_TRUE(run_value());
}

// The log shows a requested line, then a completed line. elapsed_ms is 0 because the manual clock
// is never advanced.
TEST_F(LaunchAtLoginTest, SetWritesTheRegistryThenTheSettings) {
  auto enabled = set_launch_at_login(store, true, env);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);
  EXPECT_EQ(run_value(), quoted(exe));
  EXPECT_TRUE(load_settings_locked(store)->launch_at_login);
  EXPECT_THAT(log, ElementsAre("startup feature=launch_at_login action=save phase=requested enabled=true",
                               "startup feature=launch_at_login action=save phase=completed terminal_result=passed "
                               "enabled=true elapsed_ms=0"));

  log.clear();
  EXPECT_EQ(set_launch_at_login(store, false, env).value(), false);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(load_settings_locked(store)->launch_at_login);
  // Again, with no value to delete: no error.
  EXPECT_EQ(set_launch_at_login(store, false, env).value(), false);
}

TEST_F(LaunchAtLoginTest, AFailedSavePutsTheRegistryBack) {
  const std::string failed_line =
      "startup feature=launch_at_login action=save phase=completed terminal_result=failed error_domain=startup "
      "error_code=update_failed reason=registry_or_settings_failed retryable=true elapsed_ms=0";
  // Registered before: switching off deletes the value, the save fails, the value returns.
  put_run_value(quoted(exe));
  block_settings_save();
  // The settings write is blocked, so the save fails after the registry change has already been
  // made.
  EXPECT_EQ(set_launch_at_login(store, false, env).error(), "保存开机自启动设置失败：Is a directory (os error 5)");
  EXPECT_EQ(run_value(), quoted(exe));
  EXPECT_EQ(log.back(), failed_line);

  // Not registered before (another program's value): switching on writes ours, the save
  // fails, and the value is deleted, the other program's entry with it.
  put_run_value(quoted("/opt/Other/other"));
  EXPECT_EQ(set_launch_at_login(store, true, env).error(), "保存开机自启动设置失败：Is a directory (os error 5)");
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(fs::exists(config / "settings.json"));
}

// The registry is written first, so a registry failure means the settings file is never created,
// and the failure is still logged.
TEST_F(LaunchAtLoginTest, ARegistryFailureLeavesTheSettingsAlone) {
  winport::RegistrySim(registry).inject_failure(RegistryOp::create_key, 5, 1);
  EXPECT_EQ(set_launch_at_login(store, true, env).error(), "创建 Windows 登录启动项失败：WIN32_ERROR(5)");
  EXPECT_FALSE(fs::exists(config / "settings.json"));
  EXPECT_THAT(log.back(), ::testing::HasSubstr("terminal_result=failed"));
}

// Trace: the lookup advances the clock by 1,234,999 µs, and the log shows 1234 ms, so microseconds
// are truncated, not rounded.
TEST_F(LaunchAtLoginTest, GetReportsTheRegistryWithTheElapsedTime) {
  put_run_value(quoted(exe));
  env.executable_path = [this]() -> base::Result<std::string> {
    clock.advance(std::chrono::microseconds(1234999));
    return exe;
  };
  EXPECT_TRUE(get_launch_at_login(env));
  EXPECT_THAT(log, ElementsAre("startup feature=launch_at_login action=load terminal_result=passed enabled=true "
                               "elapsed_ms=1234"));
}

// Sync returns nothing. It logs one line per call, and on failure it also sends the nested
// registry message to error_output.
TEST_F(LaunchAtLoginTest, StartupMakesTheRegistryFollowTheSettings) {
  sync_launch_at_login_at_startup(true, env);
  EXPECT_EQ(run_value(), quoted(exe));
  sync_launch_at_login_at_startup(false, env);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_THAT(log, ElementsAre("startup feature=launch_at_login action=sync phase=completed terminal_result=passed "
                               "enabled=true",
                               "startup feature=launch_at_login action=sync phase=completed terminal_result=passed "
                               "enabled=false"));
  EXPECT_TRUE(errors.empty());

  log.clear();
  winport::RegistrySim(registry).inject_failure(RegistryOp::set_value, 5, 1);
  sync_launch_at_login_at_startup(true, env);
  EXPECT_THAT(log, ElementsAre("startup feature=launch_at_login action=sync phase=completed terminal_result=failed "
                               "error_domain=windows_registry error_code=sync_failed "
                               "reason=startup_preference_not_applied retryable=true"));
  EXPECT_THAT(errors, ElementsAre("同步开机自启动设置失败：写入 Windows 登录启动项失败：WIN32_ERROR(5)"));
}

// With no settings file the subtitle switch reads true. After saving false it reads false. A
// folder in place of the file gives a read error.
TEST_F(LaunchAtLoginTest, SubtitleSwitchComesFromTheSettings) {
  EXPECT_EQ(get_subtitle_enabled(store).value(), true);
  ASSERT_TRUE(save_capsule_display_settings(store, false, std::nullopt));
  EXPECT_EQ(get_subtitle_enabled(store).value(), false);
  fs::remove(config / "settings.json");
  fs::create_directory(config / "settings.json");
  EXPECT_EQ(get_subtitle_enabled(store).error(), "读取应用设置失败：Is a directory (os error 5)");
}

// The comparison form lowercases only ASCII letters and turns '/' into '\', so the non-ASCII É is
// left as it is. The running executable path must equal what /proc/self/exe links to.
TEST(LaunchAtLoginPathTest, ComparisonFormAndTheRunningExecutable) {
  EXPECT_EQ(path_comparison_form("C:/Program Files/Quelto/QUELTO.EXE"), "c:\\program files\\quelto\\quelto.exe");
  EXPECT_EQ(path_comparison_form("\xC3\x89/A\\"), "\xC3\x89\\a\\");
  EXPECT_EQ(win32_error_form(1016), "WIN32_ERROR(1016)");
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace quelto::app::settings
