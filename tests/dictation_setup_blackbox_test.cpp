// The voice permissions and the remote dictation setup as the settings and connection pages
// call them, on the default simulated machine: the permission file's exact form, the
// setup's check and WeType installation through the simulated PowerShell and winget, and
// the whole flow through "configure" with the components served on loopback.

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// On first start the five permissions all read true, and no file exists. The first change writes
// the file compactly, with the same key order and no spaces.
TEST(VoicePermissions, AChangeIsWrittenCompactlyAndReadBack) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const fs::path file = session.config_dir() / "voice-permissions.json";

  HttpReply reply = app.invoke("get_voice_permissions");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"settings":true,"feedback_submit":true,"computer":true,"home":true,"wechat":true})");
  EXPECT_FALSE(fs::exists(file));

  // A partial map holding only "computer" changes just that key. The other four stay true in the
  // written file.
  reply = app.invoke("set_voice_permissions", {{"permissions", {{"computer", false}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_text(file), R"({"settings":true,"feedback_submit":true,"computer":false,"home":true,"wechat":true})");
  EXPECT_TRUE(app.wait_for_message("voice_permissions action=saved"));

  // An unknown key "other" makes the request fail with 422, and the read-back still shows
  // "computer" as false.
  reply = app.invoke("set_voice_permissions", {{"permissions", {{"computer", false}, {"other", true}}}});
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(app.invoke("get_voice_permissions").json()["computer"], false);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// The default simulated machine has the cable but lacks WeType.
TEST(DictationSetup, CheckThenInstallWetypeOnTheDefaultMachine) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  HttpReply reply = app.invoke("remote_dictation_setup", {{"action", "check"}, {"confirmed", false}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json status = reply.json();
  EXPECT_EQ(status["cable"], true) << reply.body;
  EXPECT_EQ(status["wetype"], false) << reply.body;

  // Without confirmed=true the install is refused with a request to confirm first.
  reply = app.invoke("remote_dictation_setup", {{"action", "install_wetype"}, {"confirmed", false}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "请先确认安装或下载");

  // A winget whose source is not Microsoft's is refused before anything is installed.
  ASSERT_EQ(app.control({{"op", "tool.configure"}, {"role", "wingetSource"}, {"stdout", R"({"Arg":"https://example.com"})"}})["ok"],
            true);
  reply = app.invoke("remote_dictation_setup", {{"action", "install_wetype"}, {"confirmed", true}});
  EXPECT_EQ(reply.json(), "WinGet 源不是已核验的微软官方源，未启动安装") << reply.body;
  // Resetting restores the default winget source, so the next attempt passes the source check.
  ASSERT_EQ(app.control({{"op", "tool.configure"}, {"role", "wingetSource"}, {"reset", true}})["ok"], true);

  reply = app.invoke("remote_dictation_setup", {{"action", "install_wetype"}, {"confirmed", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["wetype"], true) << reply.body;

  // Every recorded run is checked. winget must be started by a path ending in winget.exe with
  // "install" as its first argument. Neither a bare "powershell" nor a bare "winget.exe" may
  // appear as a program.
  const Json runs = app.control({{"op", "powershell.runs"}})["runs"];
  bool installed_with_winget = false;
  for (const Json& run : runs) {
    const std::string program = run["program"];
    if (program.ends_with("winget.exe") && run["arguments"][0] == "install") installed_with_winget = true;
    EXPECT_NE(program, "powershell") << program;
    EXPECT_NE(program, "winget.exe") << program;
  }
  EXPECT_TRUE(installed_with_winget);
  // The log line is matched by prefix because it continues past "passed=true".
  EXPECT_TRUE(app.wait_for(
      [](const std::string& m) { return m.starts_with("dictation_setup action=install_wetype passed=true"); }));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// All actions run in turn against one app and one server. configure is refused until the
// window-recognition component is installed.
TEST(DictationSetup, EveryActionInTurnEndsWithTheCableSelectedAndSaved) {
  Session session;
  ComponentServer server(session, "ok");
  ASSERT_TRUE(server.listening());
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  auto step = [&](const char* action) {
    return app.invoke("remote_dictation_setup", {{"action", action}, {"confirmed", true}});
  };

  // Before the window-recognition component is there, configure stops at its check.
  HttpReply reply = step("configure");
  EXPECT_EQ(reply.json(), "请先确认下载窗口识别组件，以便操作微信输入法设置") << reply.body;

  // Each install ends with the status, which shows what it added.
  const Json hotkey = Json{{"keys", {"left_control", "left_windows"}}};  // the default voice-hold chord
  // install_vision replies with the full status, now with vision true while wetype is still false.
  reply = step("install_vision");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), (Json{{"cable", true}, {"hotkey", hotkey}, {"vision", true}, {"wetype", false}}));
  // Each of these three actions returns the same full status, with wetype true from install_wetype
  // on.
  for (const char* action : {"install_wetype", "install_cable", "check"}) {
    reply = step(action);
    ASSERT_EQ(reply.status, 200) << action << ": " << reply.body;
    EXPECT_EQ(reply.json(), (Json{{"cable", true}, {"hotkey", hotkey}, {"vision", true}, {"wetype", true}})) << action;
  }
  // The cable installer ran, once its digest matched the build's record.
  EXPECT_TRUE(app.wait_for_message("virtual_cable action=launch_installer result=passed"));

  // Once vision is present, configure succeeds and reports the cable's output device as the
  // microphone.
  reply = step("configure");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), (Json{{"configured", true},
                               {"hotkey", hotkey},
                               {"message", "麦克风已核验；请继续核对快捷键并实测打字"},
                               {"microphone", "CABLE Output (VB-Audio Virtual Cable)"}}));

  // The helper was run by the component's Python with the script written beside the settings.
  const fs::path script = session.local() / "app.tolvenard.narvelo.windows.standalone" / "remote-dictation-microphone.py";
  // A run counts only if its program ends in the component's runtime python.exe. Each such run
  // must pass "-B" and the script path as its only arguments.
  EXPECT_TRUE(fs::is_regular_file(script));
  bool helper_ran = false;
  const Json runs = app.control({{"op", "powershell.runs"}})["runs"];
  for (const Json& run : runs) {
    const std::string program = run["program"];
    if (program.ends_with("radezer/runtime/python.exe")) {
      helper_ran = true;
      EXPECT_EQ(run["arguments"], Json::array({"-B", script.string()})) << run.dump();
    }
  }
  EXPECT_TRUE(helper_ran);

  // The cable's endpoint id is looked up by name from the app's own list rather than hard-coded.
  // It must then match both settings.json and the live audio snapshot.
  const Json listed = app.invoke("list_audio_endpoints").json();
  std::string cable_id;
  for (const Json& e : listed) {
    if (e["name"] == "CABLE Input (VB-Audio Virtual Cable)") cable_id = e["id"];
  }
  ASSERT_FALSE(cable_id.empty()) << listed.dump();
  const Json saved = Json::parse(read_text(session.config_dir() / "settings.json"));
  EXPECT_EQ(saved["audio_endpoint_id"], cable_id) << saved.dump();
  EXPECT_EQ(saved["audio_endpoint_name"], "CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_EQ(app.invoke("get_audio_snapshot").json()["selectedEndpointId"], cable_id);
  EXPECT_TRUE(app.wait_for(
      [](const std::string& m) { return m.starts_with("dictation_setup action=configure passed=true elapsed_ms="); }));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
