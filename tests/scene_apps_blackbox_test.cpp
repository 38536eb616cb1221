// The application lists and the launcher as the front end reaches them: the preset list
// from App Paths and the system folder, and the log folder opened through the launcher.

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Returns the installed flag of the first entry with the given id; a missing id records a
// non-fatal failure and returns false.
bool preset_installed(const Json& list, std::string_view id) {
  for (const Json& entry : list) {
    if (entry["id"] == id) return entry["installed"].get<bool>();
  }
  ADD_FAILURE() << "no preset " << id << " in " << list.dump();
  return false;
}

TEST(SceneApps, PresetListFindsAppPathsAndTheSystemFolder) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  const HttpReply before = app.invoke("list_preset_apps");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(preset_installed(before.json(), "quelto"));  // the program itself
  EXPECT_FALSE(preset_installed(before.json(), "wechat"));

  // Writing the key's default value (empty name) with the program path is enough for the next list
  // to mark that preset installed, without a restart.
  EXPECT_EQ(app.control({{"op", "registry.write"},
                         {"key", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Weixin.exe)"},
                         {"value", ""},
                         {"type", "REG_SZ"},
                         {"text", R"(C:\Program Files\Tencent\Weixin\Weixin.exe)"}})["ok"],
            true);
  // Adds the file to the simulated system folder; the next list then marks the "notepad" preset
  // installed.
  EXPECT_EQ(app.control({{"op", "system.files"}, {"add", {R"(C:\Windows\System32\notepad.exe)"}}})["ok"], true);

  const HttpReply after = app.invoke("list_preset_apps");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(preset_installed(after.json(), "wechat"));
  EXPECT_TRUE(preset_installed(after.json(), "notepad"));
  // Presets with neither a registry entry nor a system file stay not installed.
  EXPECT_FALSE(preset_installed(after.json(), "qq"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(SceneApps, LogFolderOpensThroughTheLauncher) {
  Session session;
  // With the default log, a log folder exists for the command to open.
  Process app(session, LaunchOptions::with_default_log());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  const HttpReply reply = app.invoke("open_log_directory");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json launches = app.control({{"op", "launch.list"}})["launches"];
  ASSERT_EQ(launches.size(), 1u) << launches.dump();
  // Exactly one launch is recorded, and its file path contains "Logs".
  EXPECT_NE(launches[0]["file"].get<std::string>().find("Logs"), std::string::npos) << launches.dump();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
