// The remote-connection commands and the saved-remote restore, as a window's page and the
// simulated world see them: the idle snapshot and pool of a fresh start, the scan's RC001
// candidates, the multi-remote switch and its file, a saved remote linked up at start with
// its set-up lines, a dropped link reconnecting, and the exit ending a live session.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

const std::string kDefaultRemote = default_remote_id();

// `line` with the number after "elapsed_ms=" written as N.
std::string without_elapsed(std::string line) {
  const std::string key = "elapsed_ms=";
  if (auto at = line.find(key); at != std::string::npos) {
    auto end = at + key.size();
    auto digits = end;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    line.replace(end, digits - end, "N");
  }
  return line;
}

// Whether `expected` occurs in `messages` in order, other lines allowed in between.
bool in_order(const std::vector<std::string>& messages, const std::vector<std::string>& expected,
              std::string* missing) {
  std::size_t next = 0;
  for (const std::string& m : messages) {
    if (next < expected.size() && without_elapsed(m) == expected[next]) ++next;
  }
  if (next < expected.size()) *missing = expected[next];
  return next == expected.size();
}

// The number after `key` in `line`, or -1.
long number_after(const std::string& line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return -1;
  return std::stol(line.substr(at + key.size()));
}

TEST(RemoteConnection, FreshStartAndTheCommandsOfSingleRemoteMode) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  HttpReply reply = app.invoke("get_connection_snapshot");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"phase":"idle","batteryLevel":null,"remoteName":null,"remoteModel":"unknown","capabilities":null,)"
            R"("voiceState":"idle","decodedSamples":0,"generation":0,"connectionGeneration":0,"reconnectAttempt":0,)"
            R"("powerNotificationsAvailable":true,"lastError":null})");
  reply = app.invoke("multi_remote_snapshot");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"enabled":false,"devices":[]})");

  const fs::path pool_file = session.config_dir() / "multi-remotes.json";
  reply = app.invoke("set_multi_remote_enabled", {{"enabled", true}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "ATVV protocol failed: 多连接测试仅供内部版本使用");
  EXPECT_FALSE(fs::exists(pool_file));
  reply = app.invoke("set_multi_remote_enabled", {{"enabled", false}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(read_text(pool_file), "{\n  \"deviceIds\": [],\n  \"enabled\": false,\n  \"version\": 1\n}");

  reply = app.invoke("disconnect_remote_device", {{"deviceId", kDefaultRemote}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "BLE worker is unavailable");

  // Without a component server the "remote" component cannot be fetched, so nothing pairs.
  reply = app.invoke("connect_remote", {{"deviceId", kDefaultRemote}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(),
            "小米 RC001 遥控器组件下载请求失败：服务器未提供成功响应（HTTP 请求阶段）；原组件和设置未更改。"
            "[MIVORA_COMPONENT_HTTP_ERROR] 未配置组件下载地址（QUELTO_COMPONENT_BASE）");
  EXPECT_EQ(app.invoke("get_connection_snapshot").json()["phase"], "idle");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(RemoteConnection, ScanListsTheVisibleRc001Candidates) {
  const Json scenario = {{"remotes", Json::array({
      // paired and advertising: listed
      {{"key", "rc1"}, {"name", "Xiaomi Bluetooth Remote 2"}, {"address", "e4:aa:ec:12:34:56"}},
      // paired but out of range: hidden
      {{"key", "rc2"}, {"name", "小米蓝牙遥控器2"}, {"address", "e4:aa:ec:00:00:02"}, {"inRange", false}},
      // paired and visible, but not an RC001: filtered
      {{"key", "g1"}, {"name", "G10"}, {"address", "e4:aa:ec:00:00:10"}},
      // unpaired and advertising: found by the discovery; its name may be an RC001
      {{"key", "rc3"}, {"name", "小米蓝牙语音遥控器"}, {"address", "e4:aa:ec:00:00:03"}, {"paired", false}},
      // unpaired RC003: filtered
      {{"key", "pro"}, {"name", "Xiaomi Bluetooth Remote 2 Pro"}, {"address", "e4:aa:ec:00:00:04"}, {"paired", false}},
  })}};
  Session session;
  Process app(session, LaunchOptions::with_scenario(scenario.dump()));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  const HttpReply reply = app.invoke("scan_paired_remotes");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Rows in the scan's order, members as written.
  EXPECT_EQ(reply.body, "[{\"id\":\"" + remote_device_id("e4:aa:ec:12:34:56") +
                            R"(","name":"Xiaomi Bluetooth Remote 2","model":"rc001","isSupportedCandidate":true},)"
                            "{\"id\":\"" + remote_device_id("e4:aa:ec:00:00:03") +
                            R"(","name":"小米蓝牙语音遥控器","model":"unknown","isSupportedCandidate":true}])");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(RemoteConnection, SavedRemoteIsRestoredAtStartAndEndedAtExit) {
  Session session;
  save_selected_remote(session, kDefaultRemote);
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  ASSERT_TRUE(wait_phase(app, "ready"));
  // The battery reader runs on its own thread beside the link stages, so its first reading
  // can come after the link is ready.
  HttpReply ready;
  EXPECT_TRUE(quelto::testing::eventually([&] {
    ready = app.invoke("get_connection_snapshot");
    return ready.status == 200 && ready.json()["batteryLevel"] == 87;
  })) << ready.body;
  EXPECT_EQ(ready.body,
            R"({"phase":"ready","batteryLevel":87,"remoteName":"小米蓝牙遥控器2","remoteModel":"rc001",)"
            R"("capabilities":{"version":256,"codecs":3,"interaction":1,"frameSize":120,"selectedCodec":2,)"
            R"("sampleRate":16000},"voiceState":"idle","decodedSamples":0,"generation":0,"connectionGeneration":1,)"
            R"("reconnectAttempt":0,"powerNotificationsAvailable":true,"lastError":null})");

  // Set-up scheduled the restore, and the worker linked the remote up stage by stage.
  std::vector<std::string> expected = {
      "remote_restore phase=scheduled source=saved_device",
      "voice_f5_guard active=true reason=ble_link_transition",
      "ble_connect phase=requested reconnecting=true attempt=0",
  };
  for (const char* stage : {"device_from_address", "device_properties", "service_discovery", "characteristic_transmit",
                            "characteristic_audio", "characteristic_control", "subscribe_audio", "subscribe_control",
                            "connection_status_handler", "capabilities_request"}) {
    expected.push_back(std::string("ble_connect_stage phase=requested reconnecting=true attempt=0 stage=") + stage);
    expected.push_back(std::string("ble_connect_stage phase=completed terminal_result=passed reconnecting=true "
                                   "attempt=0 stage=") +
                       stage + " error_domain=none error_code=none retryable=false elapsed_ms=N");
    if (std::string_view(stage) == "device_from_address") {
      expected.push_back("conn_params result=ok mode=throughput_optimized");
    }
  }
  expected.push_back(
      "ble_connect phase=completed terminal_result=passed reconnecting=true attempt=0 "
      "next_phase=awaiting_capabilities elapsed_ms=N");
  expected.push_back("voice_f5_guard active=false reason=ble_link_transition");
  std::string missing;
  EXPECT_TRUE(in_order(app.messages(), expected, &missing)) << "missing or out of order: " << missing;

  // The exit gives the live session what is left of the shared 5 s budget.
  EXPECT_EQ(app.quit_from_tray(), 0);
  std::vector<std::string> shutdown;
  for (const std::string& m : app.messages()) {
    if (m.starts_with("app_exit ble_session_shutdown")) shutdown.push_back(m);
  }
  ASSERT_EQ(shutdown.size(), 2u);
  const long budget = number_after(shutdown[0], "timeout_ms=");
  EXPECT_TRUE(shutdown[0].starts_with("app_exit ble_session_shutdown phase=requested timeout_ms=")) << shutdown[0];
  EXPECT_GT(budget, 0);
  EXPECT_LE(budget, 5000);
  EXPECT_EQ(without_elapsed(shutdown[1]),
            "app_exit ble_session_shutdown phase=completed terminal_result=passed error_code=none elapsed_ms=N");
  EXPECT_LE(number_after(shutdown[1], "elapsed_ms="), budget);
}

TEST(RemoteConnection, DroppedLinkShowsTheReconnect) {
  Session session;
  save_selected_remote(session, kDefaultRemote);
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));

  EXPECT_EQ(app.control({{"op", "remote.drop_link"}, {"remote", "rc1"}, {"reachable", false}})["ok"], true);
  const std::optional<std::string> reconnecting = wait_phase(app, "reconnecting");
  ASSERT_TRUE(reconnecting);
  const Json snapshot = Json::parse(*reconnecting);
  EXPECT_EQ(snapshot["lastError"], "小米语音遥控器蓝牙连接已断开；将在 2 秒后进行第 1 次重连");
  EXPECT_EQ(snapshot["reconnectAttempt"], 1);
  EXPECT_EQ(snapshot["capabilities"], nullptr);
  EXPECT_TRUE(app.wait_for_message("ble_reconnect phase=scheduled attempt=1 delay_ms=2000 reason_code=connection_failed"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
