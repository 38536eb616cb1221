// Start-up pieces that stand on their own: the version gate, the helper-mode choice, the
// per-user folders and the command dispatcher of this build.

#include "winport/sim/sim_world.h"
#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/data_dirs.h"
#include "winport/process.h"
#include "app/services/command_bridge.h"
#include "app/services/integrations_service.h"
#include "app/services/key_input_service.h"
#include "app/tests/app_fixture.h"

namespace quelto::app::testing {
namespace {

// The cases fit a comparison of (major, minor, build), in that order, against 10.0.17763. For
// example, 10.0.17762 and 9.9.99999 are refused, while 10.1.0 is accepted.
TEST(VersionGateTest, Windows10Build17763AndLaterAreSupported) {
  struct Case {
    winport::WindowsVersion version;
    bool supported;
  };
  const Case cases[] = {
      {{6, 3, 9600}, false},  {{10, 0, 17762}, false}, {{10, 0, 0}, false}, {{9, 9, 99999}, false},
      {{10, 0, 17763}, true}, {{10, 0, 22631}, true},  {{10, 1, 0}, true},  {{10, 1, 17000}, true},
      {{11, 0, 0}, true},     {{11, 0, 22000}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_windows_version_supported(c.version).has_value(), c.supported)
        << winport::format_windows_version(c.version);
  }
}

// The refusal's display text names both the found and the required version. The message box
// repeats it, adds a second sentence after a blank line, and shows an error icon and one OK
// button.
TEST(VersionGateTest, TheRefusalNamesBothVersions) {
  auto refused = check_windows_version_supported({6, 3, 9600});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(),
            "当前 Windows 版本 6.3.9600 不受支持；ziz Quelto 需要 Windows 10 1809（10.0.17763）或更高版本");

  winport::SimWorld world(winport::default_scenario());
  show_unsupported_windows_message(world, refused.error());
  ASSERT_EQ(world.message_boxes().size(), 1u);
  const auto box = world.message_boxes()[0];
  EXPECT_EQ(box.text,
            "当前 Windows 版本 6.3.9600 不受支持；ziz Quelto 需要 Windows 10 1809（10.0.17763）或更高版本\r\n\r\n"
            "Quelto requires Windows 10 1809 (build 17763) or later.");
  EXPECT_EQ(box.caption, "ziz Quelto");
  EXPECT_EQ(box.icon, winport::MessageBoxIcon::error);
  EXPECT_EQ(box.buttons, winport::MessageBoxButtons::ok);
}

// A helper mode is chosen only when its flag is exactly the first argument. A flag later in the
// list, or one with a value attached, gives nullopt, meaning normal start-up.
TEST(HelperModeTest, OnlyTheFirstArgumentChoosesAndAMissingHelperFails) {
  std::vector<std::string> said;
  auto out = [&](std::string_view text) { said.emplace_back(text); };
  auto keys = services::make_key_input_service();
  auto location = services::make_integrations_service([](std::string_view) {}, out);
  using Args = std::vector<std::string>;

  EXPECT_EQ(keys->enhanced_keys_helper_mode(Args{}), std::nullopt);
  EXPECT_EQ(keys->enhanced_keys_helper_mode(Args{"--port", "--mivora-xiaomi-keys"}), std::nullopt);
  EXPECT_EQ(location->location_helper_mode(Args{"--mivora-xiaomi-keys", "--mivora-location-json"}), std::nullopt);
  EXPECT_EQ(location->location_helper_mode(Args{"--mivora-location-json=1"}), std::nullopt);
  EXPECT_TRUE(said.empty());

  // A malformed helper command line ends the helper mode silently with status 0.
  EXPECT_EQ(keys->enhanced_keys_helper_mode(Args{"--mivora-xiaomi-keys", "--port", "1"}), std::optional<int>(0));
  // The location helper ignores what follows its flag and ends normally after its one line.
  EXPECT_EQ(location->location_helper_mode(Args{"--mivora-location-json", "--extra"}), std::optional<int>(0));
  // Only the location helper writes, and it writes one line whose JSON ends with the ok field,
  // true or false.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].ends_with(R"("ok":true})") || said[0].ends_with(R"("ok":false})")) << said[0];
}

// When the first argument picks a helper, app_main returns that helper's status instead of
// starting the app.
TEST(HelperModeTest, AppMainEndsWithTheHelpersStatus) {
  auto env = std::make_shared<AppEnv>();
  env->services.key_input = services::make_key_input_service();
  env->services.integrations = services::make_integrations_service([](std::string_view) {}, [](std::string_view) {});
  EXPECT_EQ(app_main(std::vector<std::string>{"--mivora-location-json"}, env), 0);
}

// The simulated world's control socket belongs to the instance that holds the guard: a
// second instance never touches it, and one that cannot serve it stops as a fatal failure.
class StartupControlTest : public AppFixture {};

TEST_F(StartupControlTest, OnlyTheGuardHolderServesTheControlSocket) {
  int served = 0;
  // Each env copies the fixture's env and swaps in a serve_control that counts its calls and
  // answers with the given result.
  auto env_with = [&](base::Expected<void, std::string> answer) {
    auto e = std::make_shared<AppEnv>(*make_env());
    e->serve_control = [&served, answer] {
      ++served;
      return answer;
    };
    return e;
  };

  // The test holds the single-instance mutex itself, so run sees another instance. It writes one
  // error line and exits with kExitOk without serving the control socket.
  auto running = winport::create_mutex(kSingleInstanceMutexName);  // another instance
  ASSERT_TRUE(running);
  ASSERT_FALSE(running->already_exists());
  EXPECT_EQ(run(env_with({})), kExitOk);
  EXPECT_EQ(served, 0);
  EXPECT_EQ(err().lines(), std::vector<std::string>{"Quelto 已在运行：单实例守卫阻止了第二个实例启动"});

  running->handle.close();
  // With the handle closed, run takes the guard and serves the socket once. The refusal text goes
  // to the error stream, run returns kExitFatal, and no shell setup line is logged.
  const std::string refused = "control socket /run/x.sock: /run/x.sock is served by another process";
  // This process keeps the guard from here on; nothing after this test starts the app.
  EXPECT_EQ(run(env_with(base::fail(refused))), kExitFatal);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(err().lines().back(), refused);
  EXPECT_TRUE(log().contains("app_lifecycle event=single_instance phase=completed terminal_result=passed"));
  EXPECT_FALSE(log().contains("desktop_shell_setup"));
}

TEST(DataDirsTest, WithoutLocalAppDataSharedGoesToTheTempFolderAndComponentsBecomeRelative) {
  const quelto::testing::ScratchDir scratch;
  const std::filesystem::path& temp = scratch.path();
  // Each lookup stub answers just one variable and leaves every other one unset.
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TMPDIR") return temp.string();
    return std::nullopt;
  };
  // Without LOCALAPPDATA the shared folder falls back under TMPDIR, while the components folder
  // becomes a relative path.
  EXPECT_EQ(shared_data_dir_for(env), temp / "Mivora" / "shared");
  EXPECT_EQ(components_dir_for(env), std::filesystem::path("Mivora") / "components");

  auto with_local = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LOCALAPPDATA") return (temp / "local").string();
    return std::nullopt;
  };
  EXPECT_EQ(shared_data_dir_for(with_local), temp / "local" / "Mivora" / "shared");
  // An existing folder is made canonical.
  std::filesystem::create_directories(temp / "real" / "Mivora");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  auto via_link = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LOCALAPPDATA") return (temp / "link").string();
    return std::nullopt;
  };
  // Because the folder exists, the path through the symlink is resolved to its canonical target
  // before components is appended.
  EXPECT_EQ(components_dir_for(via_link), std::filesystem::canonical(temp / "real" / "Mivora") / "components");
}

}  // namespace
}  // namespace quelto::app::testing
