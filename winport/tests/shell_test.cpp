/*
 * These tests cover how Windows folder and dialog calls map onto the host.
 * prepare_windows_environment fills LOCALAPPDATA, APPDATA and USERPROFILE from the XDG variables
 * and HOME, but only where they are unset. The known-folder calls read through a lookup passed in.
 * The temp path comes from TMPDIR or else the runtime folder. message_box writes to standard error
 * and records the call in the SimWorld.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/os_error.h"
#include "winport/shell.h"
#include "winport/tests/test_support.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {
namespace {

using test_support::EnvGuard;

TEST(PrepareWindowsEnvironment, SuppliesUnsetFoldersFromXdg) {
  struct Case {
    std::map<std::string, std::string> set;  // everything else of the five is unset
    const char* want_local;                  // nullptr: stays unset
    const char* want_roaming;
  };
  // Each row gives the variables that are set and the values the two folders must take.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}}, "/x/data", "/x/config"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.config"},
      // Relative XDG values are ignored, as the XDG rules say.
      {{{"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share",
       "/home/u/.config"},
      // Values that are there, even empty, are the program's to handle.
      {{{"LOCALAPPDATA", "/win/local"}, {"APPDATA", ""}, {"HOME", "/home/u"}}, "/win/local", ""},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // All five are cleared on each row, so no row sees another's values.
    for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) env.unset(v);
    for (const auto& [k, v] : c.set) env.set(k, v);
    prepare_windows_environment();
    const char* local = std::getenv("LOCALAPPDATA");
    const char* roaming = std::getenv("APPDATA");
    ASSERT_NE(local, nullptr);
    ASSERT_NE(roaming, nullptr);
    // An empty or relative XDG value falls back to HOME with .local/share or .config added.
    EXPECT_STREQ(local, c.want_local);
    EXPECT_STREQ(roaming, c.want_roaming);
  }
}

TEST(PrepareWindowsEnvironment, SuppliesTheUserProfileFromTheHomeFolder) {
  EnvGuard env;
  env.unset("USERPROFILE");
  env.set("HOME", "/home/u");
  prepare_windows_environment();
  ASSERT_NE(std::getenv("USERPROFILE"), nullptr);
  EXPECT_STREQ(std::getenv("USERPROFILE"), "/home/u");
  // Once set, even to empty, USERPROFILE is no longer filled in.
  env.set("USERPROFILE", "");  // set, even empty: left alone
  prepare_windows_environment();
  EXPECT_STREQ(std::getenv("USERPROFILE"), "");
}

TEST(KnownFolders, ComeFromTheVariables) {
  std::map<std::string, std::string> vars{{"APPDATA", "/r"}, {"LOCALAPPDATA", "/l"}};
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(*known_folder_roaming_app_data(env), "/r");
  EXPECT_EQ(*known_folder_local_app_data(env), "/l");

  // An empty APPDATA counts as missing, and so does an absent LOCALAPPDATA: both report file not
  // found.
  vars = {{"APPDATA", ""}};
  auto roaming = known_folder_roaming_app_data(env);
  ASSERT_FALSE(roaming);
  EXPECT_EQ(roaming.error().code, base::kErrorFileNotFound);
  auto local = known_folder_local_app_data(env);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, base::kErrorFileNotFound);
}

TEST(TempPath, IsPerUser) {
  test_support::RuntimeDirScope runtime;
  EnvGuard env;
  env.set("TMPDIR", "/var/tmp/mine");
  // TMPDIR, when set, is used as it is.
  EXPECT_EQ(*get_temp_path(), "/var/tmp/mine");
  env.unset("TMPDIR");
  auto path = get_temp_path();
  ASSERT_TRUE(path) << path.error().message;
  // With TMPDIR unset, the temp path is the per-user runtime folder that RuntimeDirScope sets up.
  EXPECT_EQ(*path, runtime.runtime());
}

TEST(MessageBox, IsRecordedAndWrittenAndReturnsAsDismissed) {
  SimWorld w(default_scenario());
  ::testing::internal::CaptureStderr();
  const DialogResult r =
      message_box(w, "The settings file is damaged.", "Quelto", MessageBoxIcon::error, MessageBoxButtons::yes_no);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The dialog answers ok even when yes/no buttons were asked for.
  EXPECT_EQ(r, DialogResult::ok);
  EXPECT_NE(err.find("Quelto"), std::string::npos) << err;
  EXPECT_NE(err.find("The settings file is damaged."), std::string::npos) << err;
  // The call is recorded once, with its text, caption, icon and buttons.
  ASSERT_EQ(w.message_boxes().size(), 1u);
  EXPECT_EQ(w.message_boxes()[0], (MessageBoxRecord{"The settings file is damaged.", "Quelto", MessageBoxIcon::error,
                                                    MessageBoxButtons::yes_no}));
}

}  // namespace
}  // namespace quelto::winport
