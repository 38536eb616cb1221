// The voice permissions and the remote dictation setup as the settings and connection pages
// call them, on the default simulated machine: the permission file's exact form, and the
// setup's check and WeType installation through the simulated PowerShell and winget.

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

TEST(VoicePermissions, AChangeIsWrittenCompactlyAndReadBack) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const fs::path file = session.config_dir() / "voice-permissions.json";

  HttpReply reply = app.invoke("get_voice_permissions");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"settings":true,"feedback_submit":true,"computer":true,"home":true,"wechat":true})");
  EXPECT_FALSE(fs::exists(file));

  reply = app.invoke("set_voice_permissions", {{"permissions", {{"computer", false}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_text(file), R"({"settings":true,"feedback_submit":true,"computer":false,"home":true,"wechat":true})");
  EXPECT_TRUE(app.wait_for_message("voice_permissions action=saved"));

  reply = app.invoke("set_voice_permissions", {{"permissions", {{"computer", false}, {"other", true}}}});
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(app.invoke("get_voice_permissions").json()["computer"], false);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(DictationSetup, CheckThenInstallWetypeOnTheDefaultMachine) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  HttpReply reply = app.invoke("remote_dictation_setup", {{"action", "check"}, {"confirmed", false}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json status = reply.json();
  EXPECT_EQ(status["cable"], true) << reply.body;
  EXPECT_EQ(status["wetype"], false) << reply.body;

  reply = app.invoke("remote_dictation_setup", {{"action", "install_wetype"}, {"confirmed", false}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "请先确认安装或下载");

  // A winget whose source is not Microsoft's is refused before anything is installed.
  ASSERT_EQ(app.control({{"op", "tool.configure"}, {"role", "wingetSource"}, {"stdout", R"({"Arg":"https://example.com"})"}})["ok"],
            true);
  reply = app.invoke("remote_dictation_setup", {{"action", "install_wetype"}, {"confirmed", true}});
  EXPECT_EQ(reply.json(), "WinGet 源不是已核验的微软官方源，未启动安装") << reply.body;
  ASSERT_EQ(app.control({{"op", "tool.configure"}, {"role", "wingetSource"}, {"reset", true}})["ok"], true);

  reply = app.invoke("remote_dictation_setup", {{"action", "install_wetype"}, {"confirmed", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["wetype"], true) << reply.body;

  const Json runs = app.control({{"op", "powershell.runs"}})["runs"];
  bool installed_with_winget = false;
  for (const Json& run : runs) {
    const std::string program = run["program"];
    if (program.ends_with("winget.exe") && run["arguments"][0] == "install") installed_with_winget = true;
    EXPECT_NE(program, "powershell") << program;
    EXPECT_NE(program, "winget.exe") << program;
  }
  EXPECT_TRUE(installed_with_winget);
  EXPECT_TRUE(app.wait_for(
      [](const std::string& m) { return m.starts_with("dictation_setup action=install_wetype passed=true"); }));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
