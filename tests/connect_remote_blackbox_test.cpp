// connect_remote as a new user takes it, with nothing saved: the scan lists the simulated
// RC001, the connect fetches the "remote" component from the local component server, pairs
// and connects, the remote reaches ready and is remembered, and its buttons run the RC001
// scene's bindings in the foreground application. The refusals leave the settings as they
// were.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

const std::string kNewUserRemote = default_remote_id();
constexpr std::string_view kComponentName = "小米 RC001 遥控器组件";

// settings.json's text, or nullopt while there is none.
std::optional<std::string> settings_json_text(const Session& session) {
  const fs::path path = session.config_dir() / "settings.json";
  if (!fs::exists(path)) return std::nullopt;
  return read_text(path);
}

bool component_installed(const Process& app, std::string_view id) {
  for (const Json& row : app.invoke("get_download_components").json()) {
    if (row["id"] == id) return row["installed"] == true;
  }
  return false;
}

// The scan, then the connect of the default RC001, as the connection page does it; the
// connect's reply.
HttpReply scan_and_connect(const Process& app) {
  const HttpReply scan = app.invoke("scan_paired_remotes");
  EXPECT_EQ(scan.status, 200) << scan.body;
  bool listed = false;
  for (const Json& row : scan.json()) {
    if (row["id"] == kNewUserRemote) {
      listed = true;
      EXPECT_EQ(row["model"], "rc001") << row.dump();
      EXPECT_EQ(row["isSupportedCandidate"], true) << row.dump();
    }
  }
  EXPECT_TRUE(listed) << scan.body;
  return app.invoke("connect_remote", {{"deviceId", kNewUserRemote}});
}

TEST(ConnectRemote, ANewUserConnectsTheRc001) {
  Session session;
  ComponentServer server(session, "ok");
  ASSERT_TRUE(server.listening());
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_FALSE(component_installed(app, "remote"));

  const HttpReply reply = scan_and_connect(app);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply is the new connection's snapshot, as the link published it on connecting.
  const Json connected = reply.json();
  EXPECT_EQ(connected["remoteModel"], "rc001") << reply.body;
  EXPECT_EQ(connected["remoteName"], "小米蓝牙遥控器2") << reply.body;
  EXPECT_NE(connected["phase"], "idle") << reply.body;
  EXPECT_NE(connected["phase"], "failed") << reply.body;
  EXPECT_EQ(connected["lastError"], nullptr) << reply.body;

  // The component came first, from the server, once.
  EXPECT_TRUE(component_installed(app, "remote"));
  EXPECT_EQ(app.control({{"op", "powershell.runs"}})["runs"].size(), 1u);
  EXPECT_TRUE(app.wait_for_message("optional_component id=remote installed=true"));

  const std::optional<std::string> ready = wait_phase(app, "ready");
  ASSERT_TRUE(ready);
  const Json snapshot = Json::parse(*ready);
  EXPECT_EQ(snapshot["connectionGeneration"], connected["connectionGeneration"]) << *ready;
  EXPECT_EQ(snapshot["remoteModel"], "rc001");
  EXPECT_EQ(snapshot["capabilities"],
            (Json{{"version", 256}, {"codecs", 3}, {"interaction", 1}, {"frameSize", 120}, {"selectedCodec", 2},
                  {"sampleRate", 16000}}))
      << *ready;

  // Remembered for the next start, and the pool recorded.
  const std::optional<std::string> settings = settings_json_text(session);
  ASSERT_TRUE(settings);
  EXPECT_EQ(Json::parse(*settings)["selected_remote_id"], kNewUserRemote) << *settings;
  const Json pool = Json::parse(read_text(session.config_dir() / "multi-remotes.json"));
  EXPECT_EQ(pool["enabled"], false) << pool.dump();

  // The RC001 profile is the active one now.
  const Json profiles = Json::parse(read_text(session.config_dir() / "remote-profiles-v2.json"));
  EXPECT_EQ(profiles["activeModel"], "rc001");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// The remote's own keys, paired with its report, are the gate's; each gesture of `power`
// (bound by the RC001 scene to Ctrl+Z, Ctrl+V and Ctrl+F12) reaches notepad as that chord.
TEST(ConnectRemote, TheConnectedRemotesButtonsRunTheirBindings) {
  Session session;
  ComponentServer server(session, "ok");
  ASSERT_TRUE(server.listening());
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply reply = scan_and_connect(app);
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(wait_phase(app, "ready"));
  const Json raw = poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["phase"] == "ready"; });
  ASSERT_EQ(raw["phase"], "ready") << raw.dump();
  // The gate is started with the platform: without it the engine only observes.
  const Json gate = app.invoke("get_button_mapping_snapshot").json();
  ASSERT_EQ(gate["gateActive"], true) << gate.dump();

  ASSERT_NO_FATAL_FAILURE(focus_notepad(app));

  const auto press = [&](bool pressed) {
    const Json r = app.control(
        {{"op", "remote.button"}, {"remote", "rc1"}, {"button", "power"}, {"pressed", pressed}, {"spacingMs", 10}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  };
  // The keys notepad has received since the last look: the injected key-downs as hooks saw
  // them, once `count` of them arrived; and whether any of the remote's own keys got through.
  const auto injected_downs = [&](std::size_t count) {
    std::vector<int> downs;
    bool leaked = false;
    quelto::testing::eventually([&] {
      const Json typed = app.control({{"op", "typed.read"}});
      for (const Json& e : typed["events"]) {
        if (e["type"] != "key") continue;
        if (e["injected"] != true) {
          leaked = true;
        } else if (e["up"] == false) {
          downs.push_back(e["key"].get<int>());
        }
      }
      return downs.size() >= count;
    });
    EXPECT_FALSE(leaked);
    return downs;
  };
  constexpr int kControl = 0xA2, kZ = 0x5A, kV = 0x56, kF12 = 0x7B;

  press(true);
  press(false);
  EXPECT_EQ(injected_downs(2), (std::vector<int>{kControl, kZ}));

  press(true);
  press(false);
  press(true);
  press(false);
  EXPECT_EQ(injected_downs(2), (std::vector<int>{kControl, kV}));

  press(true);
  EXPECT_EQ(injected_downs(2), (std::vector<int>{kControl, kF12}));
  press(false);

  const Json mapping =
      poll_command(app, "get_button_mapping_snapshot", [](const Json& s) { return s["firedGestures"] == 3; });
  EXPECT_EQ(mapping["firedGestures"], 3) << mapping.dump();
  EXPECT_EQ(mapping["lastError"], nullptr) << mapping.dump();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// Each refusal ends with its own text; settings.json stays as it was and nothing connects.
TEST(ConnectRemote, RefusalsLeaveTheSettingsAsTheyWere) {
  const Json g10_world = {{"remotes", Json::array({{{"key", "g1"}, {"name", "G10"}, {"address", "e4:aa:ec:00:00:10"}}})}};
  const Json keyboard_world = {
      {"remotes", Json::array({{{"key", "kb"}, {"name", "BT Keyboard K380"}, {"address", "e4:aa:ec:00:00:20"}}})}};
  const struct {
    const char* what;
    std::optional<std::string> scenario;
    std::string device;
    const char* server_mode;
    std::string text;
  } cases[] = {
      {"a G10", g10_world.dump(), remote_device_id("e4:aa:ec:00:00:10"), "ok", "当前公测版仅支持小米 RC001"},
      {"an unsupported name", keyboard_world.dump(), remote_device_id("e4:aa:ec:00:00:20"), "ok",
       "ATVV protocol failed: 请选择扫描结果中的受支持遥控器"},
      {"a failing component download", std::nullopt, kNewUserRemote, "forbidden",
       "组件下载暂未开放（" + std::string(kComponentName) + "）：公开下载通道已暂停，HTTP 请求阶段返回 403；原组件和设置未更改。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    ComponentServer server(session, c.server_mode);
    ASSERT_TRUE(server.listening());
    LaunchOptions options = with_server(server);
    options.scenario = c.scenario;
    Process app(session, options);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    const std::optional<std::string> before = settings_json_text(session);

    const HttpReply reply = app.invoke("connect_remote", {{"deviceId", c.device}});
    ASSERT_EQ(reply.status, 422) << reply.body;
    EXPECT_EQ(reply.json(), c.text);
    EXPECT_EQ(settings_json_text(session), before);
    EXPECT_FALSE(fs::exists(session.config_dir() / "multi-remotes.json"));
    EXPECT_EQ(app.invoke("get_connection_snapshot").json()["phase"], "idle");
    EXPECT_EQ(app.quit_from_tray(), 0);
  }
}

// multi-remotes.json cannot be replaced: the reply is the writer's failure, the log says the
// remote is connected with its pool unrecorded, and the remote does reach ready.
TEST(ConnectRemote, AnUnsavedPoolIsLoggedApartFromAFailedConnect) {
  Session session;
  ComponentServer server(session, "ok");
  ASSERT_TRUE(server.listening());
  // A folder in the file's place: nothing can be renamed over it.
  fs::create_directories(session.config_dir() / "multi-remotes.json");
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  const HttpReply reply = app.invoke("connect_remote", {{"deviceId", kNewUserRemote}});
  ASSERT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(reply.json(), "Is a directory (os error -2147024891)");
  EXPECT_TRUE(app.wait_for_message(
      "connect_remote phase=save_multi_remote terminal_result=failed error_domain=settings "
      "error_code=multi_remote_save_failed reason=connected_remote_not_recorded retryable=true "
      "detail=Is a directory (os error -2147024891)"));
  ASSERT_TRUE(wait_phase(app, "ready"));
  const std::optional<std::string> settings = settings_json_text(session);
  ASSERT_TRUE(settings);
  EXPECT_EQ(Json::parse(*settings)["selected_remote_id"], kNewUserRemote);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
