/*
 * Drives the remote-control commands through a real dispatcher against RemoteFakePlatform and a
 * settings store in a scratch directory. The deps lambdas read the fixture's platform and store
 * members at call time, so a test can swap either member, or null the platform, without rebuilding
 * the dispatcher. The platform's on_ hooks set what each operation returns, and its journal
 * records the operations in order, which shows what ran before a failure. The pool file is a side
 * file placed next to the settings file, and the tests check when it is written and when it is
 * left alone.
 */
#include "app/commands/remote_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/tests/dispatch_support.h"
#include "app/commands/tests/remote_fake_platform.h"
#include "app/settings/side_files.h"
#include "base/json/reader.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
namespace model = quelto::model;
using model::ConnectionPhase;
using model::ConnectionSnapshot;
using model::PairedRemoteCandidate;
using model::PlatformError;
using model::RemoteModel;
using testing::error_reply;
using testing::json_call;
using testing::RemoteFakePlatform;
using testing::ReplyRecord;
using testing::ReplySlot;
using Snapshot = RemoteFakePlatform::Snapshot;

// The encoding of a default snapshot from a platform whose snapshot hook is unset; the keys appear
// in this order, with nulls where nothing is known.
constexpr std::string_view kIdleSnapshotJson =
    R"({"phase":"idle","batteryLevel":null,"remoteName":null,"remoteModel":"unknown","capabilities":null,)"
    R"("voiceState":"idle","decodedSamples":0,"generation":0,"connectionGeneration":0,"reconnectAttempt":0,)"
    R"("powerNotificationsAvailable":false,"lastError":null})";
// The written pool file uses two-space indentation and sorted keys, and holds no devices when the
// pool snapshot is empty.
constexpr std::string_view kEmptyPoolFile = "{\n  \"deviceIds\": [],\n  \"enabled\": false,\n  \"version\": 1\n}";

// A connected remote used as a known reply; its generation 2 lets the reply be told apart from a
// default snapshot.
ConnectionSnapshot ready_rc001() {
  ConnectionSnapshot s;
  s.phase = ConnectionPhase::ready;
  s.battery_level = 87;
  s.remote_name = "Xiaomi RC";
  s.remote_model = RemoteModel::rc001;
  s.connection_generation = 2;
  return s;
}

class RemoteCommandsTest : public ::testing::Test {
 protected:
  // The dispatcher is built once, here; later changes to platform or store still take effect,
  // because the lambdas capture this.
  RemoteCommandsTest() { rebuild(); }

  void rebuild() {
    CommandRegistry registry;
    register_remote_commands(registry, RemoteCommandDeps{.platform = [this] { return platform; },
                                                         .settings_store = [this] { return store; }});
    dispatcher = std::make_unique<CommandDispatcher>(std::move(registry));
  }

  // A missing reply becomes a default record, which fails any comparison with a real reply.
  ReplyRecord call(std::string command, std::string_view args = "{}") {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, std::move(command), args));
    return slot.wait().value_or(ReplyRecord{});
  }
  // Derived from the current store, so replacing store (as
  // PoolWriteFailureComesAfterThePlatformChange does) moves the expected path too.
  fs::path pool_file() const { return settings::side_file_path(store, settings::kMultiRemotesFileName); }
  std::string pool_file_text() const { return quelto::testing::read_file(pool_file()); }

  quelto::testing::ScratchDir dir;
  // dir is declared before store, so the scratch directory exists when the store is opened.
  settings::SettingsStore store = settings::open_settings_store(dir / "settings.json");
  std::shared_ptr<RemoteFakePlatform> platform = std::make_shared<RemoteFakePlatform>();
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(RemoteCommandsTest, ScanRepliesTheCandidatesInTheScansOrder) {
  platform->on_scan = [] {
    return PlatformResult<std::vector<PairedRemoteCandidate>>(std::vector<PairedRemoteCandidate>{
        {.id = "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56",
         .name = "Xiaomi RC",
         .model = RemoteModel::rc001,
         .is_supported_candidate = true},
        {.id = "BluetoothLE#b", .name = "小米蓝牙语音遥控器", .model = RemoteModel::unknown,
         .is_supported_candidate = true},
    });
  };
  // Candidates keep the order the scan returned them in, and fields are written in camelCase with
  // the model as text.
  EXPECT_EQ(call("scan_paired_remotes"),
            (ReplyRecord{true, R"([{"id":"BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56",)"
                               R"("name":"Xiaomi RC","model":"rc001","isSupportedCandidate":true},)"
                               R"({"id":"BluetoothLE#b","name":"小米蓝牙语音遥控器","model":"unknown",)"
                               R"("isSupportedCandidate":true}])"}));

  platform->on_scan = [] {
    return PlatformResult<std::vector<PairedRemoteCandidate>>(std::vector<PairedRemoteCandidate>{});
  };
  EXPECT_EQ(call("scan_paired_remotes"), (ReplyRecord{true, "[]"}));
}

// Each case arranges one hook to fail and names the reply expected. Refusals reply with the
// error's display text. An exception becomes "task panicked: " plus its message, usually behind a
// prefix for the command.
TEST_F(RemoteCommandsTest, FailuresAreDisplayTextsOrTheTaskFailureText) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    const char* command;
    ReplyRecord reply;
  } cases[] = {
      {"scan refused",
       [this] {
         platform->on_scan = [] {
           return PlatformResult<std::vector<PairedRemoteCandidate>>(
               base::fail(PlatformError::windows_api("Bluetooth radio is off")));
         };
       },
       "scan_paired_remotes", error_reply(PlatformError::windows_api("Bluetooth radio is off").display_text())},
      {"scan ended abnormally",
       [this] {
         platform->on_scan = []() -> PlatformResult<std::vector<PairedRemoteCandidate>> {
           throw std::runtime_error("watcher lost");
         };
       },
       "scan_paired_remotes", error_reply("扫描任务失败：task panicked: watcher lost")},
      {"snapshot ended abnormally",
       [this] { platform->on_connection_snapshot = []() -> ConnectionSnapshot { throw std::runtime_error("gone"); }; },
       "get_connection_snapshot", error_reply("读取连接状态失败：task panicked: gone")},
      {"disconnect timed out",
       [this] { platform->on_disconnect_all = [] { return Snapshot(base::fail(PlatformError::ble_timeout())); }; },
       "disconnect_remote", error_reply(PlatformError::ble_timeout().display_text())},
      {"disconnect ended abnormally",
       [this] { platform->on_disconnect_all = []() -> Snapshot { throw std::runtime_error("pool gone"); }; },
       "disconnect_remote", error_reply("断开任务失败：task panicked: pool gone")},
      // These two word an abnormal end with the runtime's description alone.
      {"switch ended abnormally",
       [this] { platform->on_set_multi = [](bool) -> PlatformResult<void> { throw std::runtime_error("lost"); }; },
       "set_multi_remote_enabled", error_reply("task panicked: lost")},
      {"device disconnect ended abnormally",
       [this] {
         platform->on_disconnect_device = [](const std::string&) -> Snapshot { throw std::runtime_error("lost"); };
       },
       "disconnect_remote_device", error_reply("task panicked: lost")},
  };
  for (const auto& c : cases) {
    c.arrange();
    // These two commands need arguments; without them decoding fails before the platform is
    // called, and the case would test nothing.
    const std::string args = std::string_view(c.command) == "set_multi_remote_enabled" ? R"({"enabled":false})"
                             : std::string_view(c.command) == "disconnect_remote_device" ? R"({"deviceId":"d"})"
                                                                                          : "{}";
    EXPECT_EQ(call(c.command, args), c.reply) << c.what;
  }
  // No case succeeded, so the pool file was never written.
  EXPECT_FALSE(fs::exists(pool_file()));
}

TEST_F(RemoteCommandsTest, FreshSnapshotIsIdle) {
  EXPECT_EQ(call("get_connection_snapshot"), (ReplyRecord{true, std::string(kIdleSnapshotJson)}));
}

TEST_F(RemoteCommandsTest, EnablingMultiRemoteIsRefusedAndWritesNothing) {
  // The platform never started: its refusal is the one of every platform of this edition.
  EXPECT_EQ(call("set_multi_remote_enabled", R"({"enabled":true})"),
            error_reply("ATVV protocol failed: 多连接测试仅供内部版本使用"));
  EXPECT_FALSE(fs::exists(pool_file()));

  platform->on_set_multi = [](bool) -> PlatformResult<void> {
    return base::fail(PlatformError::atvv_protocol("请先松开语音键再切换多连接"));
  };
  EXPECT_EQ(call("set_multi_remote_enabled", R"({"enabled":false})"),
            error_reply("ATVV protocol failed: 请先松开语音键再切换多连接"));
  EXPECT_FALSE(fs::exists(pool_file()));
  // Both attempts reached the platform even though both were refused, and neither was followed by
  // a pool read.
  EXPECT_EQ(platform->journal(), (std::vector<std::string>{"set_multi_connection true", "set_multi_connection false"}));
}

TEST_F(RemoteCommandsTest, DisablingMultiRemoteRecordsThePool) {
  // After a successful disable, the pool snapshot is read and written out, as the journal shows.
  EXPECT_EQ(call("set_multi_remote_enabled", R"({"enabled":false})"), (ReplyRecord{true, "null"}));
  EXPECT_EQ(pool_file_text(), kEmptyPoolFile);
  EXPECT_EQ(platform->journal(), (std::vector<std::string>{"set_multi_connection false", "remote_pool_snapshot"}));
}

TEST_F(RemoteCommandsTest, ArgumentsAreDecodedBeforeThePlatformIsAsked) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"set_multi_remote_enabled", "{}"},
           {"set_multi_remote_enabled", R"({"enabled":"false"})"},
           {"disconnect_remote_device", "{}"},
           {"disconnect_remote_device", R"({"deviceId":7})"},
       }) {
    // Every pair is malformed: a missing key or a value of the wrong type. Each must fail before
    // the platform is called.
    const ReplyRecord reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << " " << args;
  }
  EXPECT_TRUE(platform->journal().empty());
}

TEST_F(RemoteCommandsTest, PoolWriteFailureComesAfterThePlatformChange) {
  // The store now points into a directory that does not exist, so writing the pool file fails with
  // the OS error text.
  store = settings::open_settings_store(dir / "missing" / "settings.json");
  EXPECT_EQ(call("set_multi_remote_enabled", R"({"enabled":false})"),
            error_reply("No such file or directory (os error 2)"));

  platform->on_disconnect_device = [](const std::string&) { return Snapshot(ConnectionSnapshot{}); };
  EXPECT_EQ(call("disconnect_remote_device", R"({"deviceId":"BluetoothLE#b"})"),
            error_reply("No such file or directory (os error 2)"));
  // The platform change and the pool read both happen before the write fails, so the error reply
  // does not undo the change. The missing directory is not created either.
  EXPECT_EQ(platform->journal(),
            (std::vector<std::string>{"set_multi_connection false", "remote_pool_snapshot",
                                      "disconnect_pool_device BluetoothLE#b", "remote_pool_snapshot"}));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(RemoteCommandsTest, DisconnectDeviceInSingleRemoteModeIsRefused) {
  // In single-remote mode the default platform refuses a per-device disconnect.
  EXPECT_EQ(call("disconnect_remote_device", R"({"deviceId":"BluetoothLE#b"})"),
            error_reply("BLE worker is unavailable"));
  EXPECT_FALSE(fs::exists(pool_file()));
}

TEST_F(RemoteCommandsTest, DisconnectDeviceRepliesItsSnapshotAndRecordsTheRemainingPool) {
  platform->on_disconnect_device = [](const std::string&) { return Snapshot(ready_rc001()); };
  platform->on_pool_snapshot = [] {
    return quelto::model::MultiRemoteSnapshot{.enabled = true, .devices = {{.id = "BluetoothLE#a", .connection = {}}}};
  };
  const ReplyRecord reply = call("disconnect_remote_device", R"({"deviceId":"BluetoothLE#b"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  // The reply is the disconnect's snapshot; the file holds the remaining pool taken from
  // on_pool_snapshot.
  EXPECT_EQ(reply.json, base::json::encode(ready_rc001()).value());
  EXPECT_EQ(pool_file_text(), "{\n  \"deviceIds\": [\n    \"BluetoothLE#a\"\n  ],\n  \"enabled\": true,\n"
                              "  \"version\": 1\n}");
}

TEST_F(RemoteCommandsTest, DisconnectRemoteLeavesTheFilesAlone) {
  // A selected remote is saved first, so the test can show the settings file comes out unchanged.
  ASSERT_TRUE(settings::save_selected_remote(store, std::string("BluetoothLE#a")));
  const std::string settings_before = quelto::testing::read_file(store.path);
  ConnectionSnapshot after;
  after.phase = ConnectionPhase::disconnected;
  after.connection_generation = 3;
  platform->on_disconnect_all = [after] { return Snapshot(after); };

  const ReplyRecord reply = call("disconnect_remote");
  EXPECT_EQ(reply, (ReplyRecord{true, base::json::encode(after).value()}));
  // The saved remote stays, so the next start restores it; the pool is not recorded.
  EXPECT_EQ(quelto::testing::read_file(store.path), settings_before);
  EXPECT_FALSE(fs::exists(pool_file()));
  EXPECT_EQ(platform->journal(), std::vector<std::string>{"disconnect_remotes"});
}

TEST_F(RemoteCommandsTest, WithoutTheApplicationStateNothingRuns) {
  // The deps lambda now returns null, so every command must refuse without touching the platform
  // or the files.
  platform = nullptr;
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"scan_paired_remotes", "{}"},
           {"get_connection_snapshot", "{}"},
           {"set_multi_remote_enabled", R"({"enabled":false})"},
           {"disconnect_remote_device", R"({"deviceId":"d"})"},
           {"disconnect_remote", "{}"},
       }) {
    EXPECT_EQ(call(command, args), error_reply("the application state is not ready")) << command;
  }
}

}  // namespace
}  // namespace quelto::app::commands
