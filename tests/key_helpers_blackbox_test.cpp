// The elevated key helpers end to end: the real binary downloads the "remote" component
// from the local component server, asks for elevation (the stand-in starts the program's
// own helper mode unelevated), the helper mode checks the component and starts the
// component's helper script, which reads the remote's held buttons from the world and
// reports them over the loopback link.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test-support/eventually.h"
#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

TEST(KeyHelpers, EnhancedKeysSwitchOnReportKeysAndComeBackAtLaunch) {
  Session session;
  ComponentServer server(session, "ok");
  save_selected_remote(session, default_remote_id());
  const fs::path flag_file = session.config_dir() / "enhanced-keys-enabled";
  {
    Process app(session, with_server(server));
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    // At launch the component is missing: nothing is asked, the status says why.
    const Json missing = poll_command(app, "get_enhanced_keys_status", [](const Json& s) { return s["phase"] == "failed"; });
    EXPECT_EQ(missing["detail"], "增强按键组件未就绪，本次未启动或下载；可在高级设置中安装组件后重试，原语音与普通按键未停用");
    EXPECT_EQ(missing["running"], false);
    ASSERT_TRUE(wait_phase(app, "ready"));

    const HttpReply on = app.invoke("set_enhanced_keys_enabled", {{"enabled", true}});
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(on.json()["running"], true);
    EXPECT_EQ(read_text(flag_file), "true");
    const Json requests = app.control({{"op", "elevation.requests"}})["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["verb"], "runas");
    EXPECT_EQ(requests[0]["file"], QUELTO_BINARY);
    EXPECT_EQ(requests[0]["show"], 0);
    EXPECT_EQ(requests[0]["parameters"].get<std::string>().rfind("--mivora-xiaomi-keys --port ", 0), 0u);

    const Json ready = poll_command(app, "get_enhanced_keys_status", [](const Json& s) { return s["phase"] == "ready"; });
    EXPECT_EQ(ready["detail"], "返回、音量加减已接入") << app.stderr_text();
    EXPECT_EQ(ready["running"], true);
    EXPECT_TRUE(app.wait_for_message("enhanced_keys phase=starting"));
    EXPECT_TRUE(app.wait_for_message("enhanced_keys phase=ready"));

    // The back key held on the remote reaches the application as helper reports.
    ASSERT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "back"}, {"pressed", true}})["ok"], true);
    ASSERT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "back"}, {"pressed", false}})["ok"], true);
    const Json reported = poll_command(app, "get_enhanced_keys_status", [](const Json& s) { return s["reports"] >= 2; });
    EXPECT_GE(reported["reports"].get<int>(), 2);
    EXPECT_EQ(app.quit_from_tray(), 0);
  }
  {
    // The next start asks for the helper again on its own.
    Process app(session, with_server(server));
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_TRUE(app.wait_for_message("enhanced_keys phase=starting"));
    const Json ready = poll_command(app, "get_enhanced_keys_status", [](const Json& s) { return s["phase"] == "ready"; });
    EXPECT_EQ(ready["running"], true);

    const HttpReply off = app.invoke("set_enhanced_keys_enabled", {{"enabled", false}});
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(off.json(), Json::parse(R"({"running":false,"phase":"stopped","detail":"增强按键已关闭","reports":)" +
                                      std::to_string(off.json()["reports"].get<int>()) + "}"));
    EXPECT_EQ(read_text(flag_file), "false");
    EXPECT_EQ(app.invoke("get_enhanced_keys_status").json()["phase"], "stopped");
    EXPECT_EQ(app.quit_from_tray(), 0);
  }
}

// The private copies of the helper scripts in the per-user runtime folder.
std::vector<fs::path> helper_copies(const Session& session) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(session.runtime() / "quelto", ec)) {
    if (entry.path().filename().string().starts_with("key-helper-")) found.push_back(entry.path());
  }
  return found;
}

// A module planted beside the installed helper scripts (one they import by name): the
// helper mode refuses the component, the module never runs, and the link shows why.
TEST(KeyHelpers, AModulePlantedBesideTheScriptsIsRefusedAndNeverRuns) {
  Session session;
  ComponentServer server(session, "ok");
  save_selected_remote(session, default_remote_id());
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));

  // The first start installs the component; the running helper has removed its copy.
  ASSERT_EQ(app.invoke("set_enhanced_keys_enabled", {{"enabled", true}}).status, 200);
  ASSERT_EQ(poll_command(app, "get_enhanced_keys_status", [](const Json& s) { return s["phase"] == "ready"; })["phase"],
            "ready")
      << app.stderr_text();
  EXPECT_TRUE(quelto::testing::eventually([&] { return helper_copies(session).empty(); }));
  ASSERT_EQ(app.invoke("set_enhanced_keys_enabled", {{"enabled", false}}).status, 200);

  fs::path installed;
  for (const auto& entry : fs::directory_iterator(session.local() / "Mivora" / "components")) {
    if (entry.path().filename().string().starts_with("remote-")) installed = entry.path();
  }
  ASSERT_FALSE(installed.empty());
  const fs::path ran = session.dir() / "planted-module-ran";
  std::ofstream(installed / "remote-keys" / "json.py") << "open(" << Json(ran.string()).dump() << ", 'w').close()\n";

  ASSERT_EQ(app.invoke("set_enhanced_keys_enabled", {{"enabled", true}}).status, 200);
  const Json refused = poll_command(app, "get_enhanced_keys_status", [](const Json& s) { return s["phase"] == "failed"; });
  EXPECT_EQ(refused["detail"], "按键组件校验未通过，请重新安装遥控器组件后重试；原预设未修改") << app.stderr_text();
  EXPECT_EQ(refused["running"], false);
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_TRUE(helper_copies(session).empty());
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(KeyHelpers, CancelledElevationIsShownAndTheSwitchNotSaved) {
  Session session;
  ComponentServer server(session, "ok");
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_EQ(app.control({{"op", "elevation.configure"}, {"answer", "cancel"}})["ok"], true);
  const HttpReply on = app.invoke("set_enhanced_keys_enabled", {{"enabled", true}});
  EXPECT_EQ(on.status, 422);
  EXPECT_EQ(on.json(), "Windows 管理员授权已取消，增强未开启；可在高级设置中重试或停用");
  EXPECT_FALSE(fs::exists(session.config_dir() / "enhanced-keys-enabled"));
  const Json status = app.invoke("get_enhanced_keys_status").json();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["detail"], "Windows 管理员授权已取消，增强未开启；可在高级设置中重试或停用");
}

TEST(KeyHelpers, G10SwitchNeedsTheG10AndRemembersOff) {
  Session session;
  ComponentServer server(session, "ok");
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const fs::path restore_file = session.config_dir() / "g10-restore.json";

  const HttpReply on = app.invoke("set_g10_keys_enabled", {{"enabled", true}});
  EXPECT_EQ(on.status, 422);
  EXPECT_EQ(on.json(), "请先连接 G10，再开启接管");
  EXPECT_FALSE(fs::exists(restore_file));

  const HttpReply off = app.invoke("set_g10_keys_enabled", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json(), Json::parse(R"({"running":false,"phase":"stopped","detail":"增强按键已关闭","reports":0})"));
  EXPECT_EQ(read_text(restore_file), "false");
  EXPECT_EQ(app.invoke("get_g10_keys_status").json(), off.json());
}

}  // namespace
}  // namespace quelto::blackbox
