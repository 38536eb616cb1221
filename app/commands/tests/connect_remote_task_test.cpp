/*
 * Drives the connect_remote command and connect_remote_step against a RemoteFakePlatform and
 * FakeConnectServices that write into one shared journal, so each test can check the exact order
 * of steps and where a failure stopped them. ConnectRemoteTaskTest registers the command on a
 * CommandDispatcher for full calls, and calls the step directly when it needs to see the step's
 * own error text and log lines. Both paths read the saved selected remote and the multi-remotes
 * side file from a scratch settings folder. ConnectRemoteOverThePoolTest runs the same step over a
 * PooledPlatform backend to check how connection generations advance across releases and restores.
 */
#include "app/commands/connect_remote_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/tests/dispatch_support.h"
#include "app/commands/tests/remote_fake_platform.h"
#include "app/platform/tests/pooled_platform.h"
#include "app/settings/side_files.h"
#include "base/atomic_write.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
namespace model = quelto::model;
using model::ButtonMappings;
using model::ConnectionPhase;
using model::ConnectionSnapshot;
using model::PlatformError;
using model::RemoteModel;
using testing::error_reply;
using testing::json_call;
using testing::RemoteFakePlatform;
using testing::ReplyRecord;
using testing::ReplySlot;
using Snapshot = RemoteFakePlatform::Snapshot;
using Journal = std::vector<std::string>;

// Every test connects this id, and journal entries and the saved selected remote are compared
// against it verbatim.
constexpr const char* kDevice = "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56";

// The services of the other subsystems: each answers what the test sets and writes its
// call into the platform's journal, so one journal holds the order of every step.
class FakeConnectServices final : public services::ConnectRemoteServices {
 public:
  // Holding the platform lets service calls land in the same journal as platform calls, so one
  // vector shows how the two interleave.
  explicit FakeConnectServices(std::shared_ptr<RemoteFakePlatform> journal) : journal_(std::move(journal)) {}

  // Each result field is returned as is by its override, so a test makes one step fail by
  // assigning base::fail(...) to it; the defaults let every step succeed with model rc001 and the
  // component already installed.
  PlatformResult<void> pairing = {};
  PlatformResult<RemoteModel> model = RemoteModel::rc001;
  bool installed = true;
  MessageResult<void> job = {};
  MessageResult<ButtonMappings> file_mappings = ButtonMappings{};
  // The scene defaults to scene_mappings() while file_mappings defaults to ButtonMappings{}, so a
  // test can tell which of the two sets reached the engine.
  MessageResult<ButtonMappings> scene = scene_mappings();
  MessageResult<void> scene_recorded = {};
  // Counts start_enhanced_keys_preparation calls; TheRemoteComponentComesFirst expects 0 while the
  // component was already installed, and exactly 1 after a successful connect that installed it.
  int preparations = 0;

  // What the RC001 profile's active scene holds: told apart from the mapping file's set.
  static ButtonMappings scene_mappings() {
    // Only enabled is set; the check in StepsRunInTheirOrder can tell this set from the file's
    // ButtonMappings{} only if this field differs from the default.
    ButtonMappings m;
    m.enabled = false;
    return m;
  }

  PlatformResult<void> run_remote_pairing(const std::string& id) override {
    journal_->note("run_remote_pairing " + id);
    return pairing;
  }
  PlatformResult<RemoteModel> resolve_remote_model(const std::string& id) override {
    journal_->note("resolve_remote_model " + id);
    return model;
  }
  bool is_component_installed(std::string_view c) override {
    journal_->note("is_component_installed " + std::string(c));
    return installed;
  }
  MessageResult<void> run_component_job(std::string_view c) override {
    journal_->note("run_component_job " + std::string(c));
    return job;
  }
  MessageResult<ButtonMappings> load_button_mappings_for_model(const settings::SettingsStore&) override {
    journal_->note("load_button_mappings_for_model");
    return file_mappings;
  }
  MessageResult<ButtonMappings> active_scene_mappings(const fs::path& folder, std::string_view id) override {
    // Only the folder's last component is journaled, so the entry reads "active_scene_mappings
    // config rc001" whatever the scratch path is.
    journal_->note("active_scene_mappings " + folder.filename().string() + " " + std::string(id));
    return scene;
  }
  MessageResult<void> apply_scene_mapping(const fs::path& folder, std::string_view id) override {
    journal_->note("apply_scene_mapping " + folder.filename().string() + " " + std::string(id));
    return scene_recorded;
  }
  void start_enhanced_keys_preparation(const AppHandle&) override {
    journal_->note("start_enhanced_keys_preparation");
    ++preparations;
  }

 private:
  std::shared_ptr<RemoteFakePlatform> journal_;
};

// Returns nullopt while settings.json has never been written, so a test can tell "nothing saved"
// apart from a saved id; otherwise the file is loaded under its lock and selected_remote_id is
// read.
std::optional<std::string> selected_remote_of(const settings::SettingsStore& store) {
  if (!fs::exists(store.path)) return std::nullopt;
  return settings::load_settings_locked(store).value().selected_remote_id;
}

// The snapshot a successful connect reports; the generation is a parameter so each test can set
// the value it later compares against.
ConnectionSnapshot connecting(std::uint64_t connection_generation) {
  ConnectionSnapshot s;
  s.phase = ConnectionPhase::awaiting_capabilities;
  s.remote_name = "Xiaomi RC";
  s.remote_model = RemoteModel::rc001;
  s.connection_generation = connection_generation;
  return s;
}

// Members are declared in dependency order: dir before store, because store is opened inside dir,
// and platform before services, because services journals into platform.
class ConnectRemoteTaskTest : public ::testing::Test {
 protected:
  ConnectRemoteTaskTest() {
    fs::create_directories(dir / "config");
    // An engine that takes every scene and runs the completion step, as the real one does.
    platform->on_apply_scene = [this](RemoteModel, const ButtonMappings& m, const SceneCompletion& done) {
      applied_mappings = m;
      return done();
    };
    platform->on_disconnect_all = [] { return Snapshot(ConnectionSnapshot{}); };
    // Captures the saved selected remote at the moment the connect request arrives, which proves
    // the remote was saved before connect_device was called.
    platform->on_connect = [this](const std::string&) {
      saved_when_connected = selected_remote();
      return Snapshot(connecting(2));
    };
    CommandRegistry registry;
    // platform and settings_store are read through lambdas on each call, but services is the
    // shared pointer copied here, so the dispatcher keeps this services object even if the member
    // is later replaced.
    register_connect_remote_command(registry, ConnectRemoteDeps{.platform = [this] { return platform; },
                                                                .settings_store = [this] { return store; },
                                                                .services = services,
                                                                .app = AppHandle(std::make_shared<AppEnv>()),
                                                                .log = {}});
    dispatcher = std::make_unique<CommandDispatcher>(std::move(registry));
  }

  // Dispatches a JSON call carrying deviceId and waits for its one reply; a call with no reply
  // before the timeout yields a default ReplyRecord that is not ok.
  ReplyRecord connect(std::string_view device = kDevice) {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, "connect_remote", R"({"deviceId":")" + std::string(device) + R"("})"));
    return slot.wait().value_or(ReplyRecord{});
  }
  // Calls the step directly, skipping the dispatcher and its component check, and collects the
  // step's log lines into log.
  base::Expected<ConnectionSnapshot, std::string> step() {
    return connect_remote_step(ConnectRemoteStep{.platform = platform,
                                                 .store = store,
                                                 .services = services,
                                                 .log = [this](std::string line) { log.push_back(std::move(line)); }},
                               kDevice);
  }
  std::optional<std::string> selected_remote() const { return selected_remote_of(store); }
  // The multi-remotes side file that sits next to settings.json.
  fs::path pool_file() const { return settings::side_file_path(store, settings::kMultiRemotesFileName); }

  quelto::testing::ScratchDir dir;
  settings::SettingsStore store = settings::open_settings_store(dir / "config" / "settings.json");
  std::shared_ptr<RemoteFakePlatform> platform = std::make_shared<RemoteFakePlatform>();
  std::shared_ptr<FakeConnectServices> services = std::make_shared<FakeConnectServices>(platform);
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::optional<ButtonMappings> applied_mappings;
  std::optional<std::string> saved_when_connected;
  std::vector<std::string> log;
};

TEST_F(ConnectRemoteTaskTest, StepsRunInTheirOrder) {
  const std::string id = kDevice;
  // The reply is the encoded snapshot returned by on_connect, with generation 2.
  EXPECT_EQ(connect(), (ReplyRecord{true, base::json::encode(connecting(2)).value()}));
  // run_component_job is journaled even though installed is true. remote_pool_snapshot appears
  // twice: before disconnect_remotes, where it decides whether to release the previous remote, and
  // after connect_device, where the pool is recorded.
  EXPECT_EQ(platform->journal(), (Journal{
                                     "is_component_installed remote",
                                     "run_component_job remote",
                                     "run_remote_pairing " + id,
                                     "resolve_remote_model " + id,
                                     "load_button_mappings_for_model",
                                     "remote_pool_snapshot",
                                     "disconnect_remotes",
                                     "active_scene_mappings config rc001",
                                     "apply_scene_for_model rc001",
                                     "apply_scene_mapping config rc001",
                                     "connect_device " + id,
                                     "remote_pool_snapshot",
                                 }));
  // The engine got the profile's scene, not the mapping file's set; the remote was saved
  // before the connect request, and the pool recorded after it.
  EXPECT_EQ(applied_mappings, FakeConnectServices::scene_mappings());
  EXPECT_EQ(saved_when_connected, id);
  // With the fake's default pool snapshot, the written file holds a disabled pool with no device
  // ids.
  EXPECT_EQ(quelto::testing::read_file(pool_file()), "{\n  \"deviceIds\": [],\n  \"enabled\": false,\n  \"version\": 1\n}");
  // preparations stays 0 because installed was true, even though the job ran.
  EXPECT_EQ(services->preparations, 0);  // the component was there before
}

TEST_F(ConnectRemoteTaskTest, OnlyTheRc001IsConnected) {
  // One platform serves all four models, so the journal accumulates across iterations; each
  // iteration checks only its last two entries.
  for (const RemoteModel other : {RemoteModel::rc003, RemoteModel::g10, RemoteModel::t1, RemoteModel::q5}) {
    SCOPED_TRACE(model::remote_model_text(other));
    services->model = other;
    // The command's own refusal: the bare text, after pairing and identification.
    EXPECT_EQ(connect(), error_reply("当前公测版仅支持小米 RC001"));
    // Pairing and identification run before the refusal, and they are the last two entries each
    // time, so nothing after identification ran.
    const Journal journal = platform->journal();
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal.back(), std::string("resolve_remote_model ") + kDevice);
    EXPECT_EQ(journal[journal.size() - 2], std::string("run_remote_pairing ") + kDevice);
  }
  // Nothing was disconnected, applied or saved.
  for (const std::string& entry : platform->journal()) {
    EXPECT_EQ(entry.find("disconnect"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("apply_scene"), std::string::npos) << entry;
  }
  EXPECT_FALSE(fs::exists(store.path));
  EXPECT_FALSE(fs::exists(pool_file()));
}

// Each failing step ends the step with its own text; the steps after it do not run, the
// steps before it stay in force.
TEST_F(ConnectRemoteTaskTest, EachFailureEndsTheStepWithItsText) {
  const std::string id = kDevice;
  // Each case sets one step to fail and gives the expected error text, the journal entry of that
  // failing step, and whether the remote was saved; saved is true only for the connect timeout,
  // since saving comes before connect_device.
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string text;
    std::string last_entry;
    bool saved;
  } cases[] = {
      {"pairing refused",
       [this] { services->pairing = base::fail(PlatformError::windows_api("配对被拒绝 (0x80070005)")); },
       PlatformError::windows_api("配对被拒绝 (0x80070005)").display_text(), "run_remote_pairing " + id, false},
      {"unsupported name",
       [this] { services->model = base::fail(PlatformError::atvv_protocol("请选择扫描结果中的受支持遥控器")); },
       "ATVV protocol failed: 请选择扫描结果中的受支持遥控器", "resolve_remote_model " + id, false},
      {"mapping file unreadable", [this] { services->file_mappings = base::fail(std::string("读取按键映射失败")); },
       "读取按键映射失败", "load_button_mappings_for_model", false},
      {"previous remote not released",
       [this] { platform->on_disconnect_all = [] { return Snapshot(base::fail(PlatformError::ble_timeout())); }; },
       PlatformError::ble_timeout().display_text(), "disconnect_remotes", false},
      {"profile unreadable", [this] { services->scene = base::fail(std::string("遥控器配置无效")); }, "遥控器配置无效",
       "active_scene_mappings config rc001", false},
      {"engine stopped",
       [this] {
         // This engine never calls the completion, so apply_scene_mapping is never journaled and
         // apply_scene_for_model is the last entry.
         platform->on_apply_scene = [](RemoteModel, const ButtonMappings&, const SceneCompletion&) {
           return MessageResult<void>(base::fail(std::string("按键引擎已停止")));
         };
       },
       "按键引擎已停止", "apply_scene_for_model rc001", false},
      {"scene not recorded", [this] { services->scene_recorded = base::fail(std::string("场景保存失败")); },
       "场景保存失败", "apply_scene_mapping config rc001", false},
      {"connect timed out",
       [this] { platform->on_connect = [](const std::string&) { return Snapshot(base::fail(PlatformError::ble_timeout())); }; },
       PlatformError::ble_timeout().display_text(), "connect_device " + id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing settings.json makes selected_remote() reflect only this case's save.
    fs::remove(store.path);
    // A fresh platform and fresh services per case give each case an empty journal and default
    // results; the assignment inside the argument replaces platform before the services are built
    // over it.
    services = std::make_shared<FakeConnectServices>(platform = std::make_shared<RemoteFakePlatform>());
    // The new platform has none of the fixture's hooks, so they are installed again here without
    // recording, and then arrange() overrides one of them.
    platform->on_apply_scene = [](RemoteModel, const ButtonMappings&, const SceneCompletion& done) { return done(); };
    platform->on_disconnect_all = [] { return Snapshot(ConnectionSnapshot{}); };
    platform->on_connect = [](const std::string&) { return Snapshot(connecting(2)); };
    c.arrange();
    const auto result = step();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(platform->journal().back(), c.last_entry);
    EXPECT_EQ(selected_remote().has_value(), c.saved);
    // No case reaches the second pool snapshot, so the pool file is never written.
    EXPECT_FALSE(fs::exists(pool_file()));
  }
}

TEST_F(ConnectRemoteTaskTest, SaveAndPoolRecordFailures) {
  // settings.json cannot be replaced: the scene stays applied, no connect request is sent.
  std::optional<base::ScopedAtomicWriteFailureForTests> blocked;
  // EISDIR makes the atomic replace of settings.json fail, so the step stops after the scene
  // record and before connect_device.
  blocked.emplace(store.path, EISDIR);
  auto result = step();
  ASSERT_FALSE(result);
  // The save failure wraps the writer's text in the step's own prefix.
  EXPECT_EQ(result.error(), "保存小米语音遥控器设置失败：Is a directory (os error 5)");
  EXPECT_EQ(platform->journal().back(), "apply_scene_mapping config rc001");
  // Nothing was connected, so the step writes no log line of its own.
  EXPECT_EQ(log, std::vector<std::string>{});  // nothing connected: no line of its own
  blocked.reset();

  // multi-remotes.json cannot be replaced: the remote stays connected and saved, and its
  // snapshot is dropped for the writer's text.
  blocked.emplace(pool_file(), EISDIR);
  // Reuses the same platform, so the journal goes on from the first half, and its last entry is
  // the second remote_pool_snapshot, after the connect.
  result = step();
  ASSERT_FALSE(result);
  // Unlike the settings save, the pool-record failure returns the writer's bare text.
  EXPECT_EQ(result.error(), "Is a directory (os error 5)");
  EXPECT_EQ(platform->journal().back(), "remote_pool_snapshot");
  EXPECT_EQ(selected_remote(), kDevice);
  // The log tells this connected-but-unrecorded remote from a failed connect.
  EXPECT_EQ(log, std::vector<std::string>{
                     "connect_remote phase=save_multi_remote terminal_result=failed error_domain=settings "
                     "error_code=multi_remote_save_failed reason=connected_remote_not_recorded retryable=true "
                     "detail=Is a directory (os error 5)"});
}

TEST_F(ConnectRemoteTaskTest, MultiRemoteModeKeepsTheRemotesConnectedSoFar) {
  // An enabled pool that already holds a device keeps the connected remotes, so no
  // disconnect_remotes is sent.
  platform->on_pool_snapshot = [] {
    return quelto::model::MultiRemoteSnapshot{.enabled = true, .devices = {{.id = "BluetoothLE#a", .connection = {}}}};
  };
  ASSERT_TRUE(step());
  for (const std::string& entry : platform->journal()) EXPECT_NE(entry, "disconnect_remotes");
  // A default, disabled pool returns the step to single-remote mode; the journal counts exactly
  // one release across both steps.
  platform->on_pool_snapshot = [] { return quelto::model::MultiRemoteSnapshot{}; };
  ASSERT_TRUE(step());
  const Journal journal = platform->journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "disconnect_remotes"), 1);
}

TEST_F(ConnectRemoteTaskTest, TheRemoteComponentComesFirst) {
  // A failed download ends the command with the job's own text, before any step.
  services->installed = false;
  services->job = base::fail(std::string("无法启动组件下载器"));
  EXPECT_EQ(connect(), error_reply("无法启动组件下载器"));
  EXPECT_EQ(platform->journal(), (Journal{"is_component_installed remote", "run_component_job remote"}));

  // A component that came with this connect starts the key preparation once it succeeded.
  services->job = {};
  EXPECT_TRUE(connect().ok);
  EXPECT_EQ(services->preparations, 1);
  // Not after a failed connect.
  services->model = RemoteModel::g10;
  EXPECT_FALSE(connect().ok);
  EXPECT_EQ(services->preparations, 1);
}

TEST_F(ConnectRemoteTaskTest, AbnormalEndOfTheStepIsWordedAsTheTasksFailure) {
  // An exception thrown from inside the step comes back as the task's failure text, with the
  // exception message appended.
  platform->on_connect = [](const std::string&) -> Snapshot { throw std::runtime_error("worker gone"); };
  EXPECT_EQ(connect(), error_reply("连接任务失败：task panicked: worker gone"));

  // Arguments without deviceId are refused, and the error JSON names the missing field.
  const ReplyRecord missing = [&] {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, "connect_remote", "{}"));
    return slot.wait().value_or(ReplyRecord{});
  }();
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("deviceId"), std::string::npos) << missing.json;
}

// The step over the operation set and a pool with real workers; only pairing, the profiles
// and the mapping engine are doubles.
class ConnectRemoteOverThePoolTest : public ::testing::Test {
 protected:
  // Only the mapping engine hook is set; disconnect and connect run through the pooled backend.
  ConnectRemoteOverThePoolTest() {
    fs::create_directories(dir / "config");
    // No mapping engine in this build: this one takes the scene and records it.
    platform->on_apply_scene = [](RemoteModel, const ButtonMappings&, const SceneCompletion& done) { return done(); };
  }
  // Connects the pool's own device id rather than kDevice.
  base::Expected<ConnectionSnapshot, std::string> step() {
    return connect_remote_step(ConnectRemoteStep{.platform = platform, .store = store, .services = services, .log = {}},
                               pooled.id());
  }

  app::testing::PooledPlatform pooled;
  quelto::testing::ScratchDir dir;
  settings::SettingsStore store = settings::open_settings_store(dir / "config" / "settings.json");
  // Built over pooled.backend, so calls are journaled and also reach the real workers; pooled is
  // declared first so it exists by then.
  std::shared_ptr<RemoteFakePlatform> platform = std::make_shared<RemoteFakePlatform>(pooled.backend);
  std::shared_ptr<FakeConnectServices> services = std::make_shared<FakeConnectServices>(platform);
};

TEST_F(ConnectRemoteOverThePoolTest, FirstConnectOfAFreshStartCountsTheRelease) {
  // Single-remote mode: the release of the remote connected so far goes to the idle primary
  // worker first, and counts as a link of its own.
  auto connected = step();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->phase, ConnectionPhase::awaiting_capabilities);
  // Generation 2 on a fresh start: the release and the connect each advance the count once.
  EXPECT_EQ(connected->connection_generation, 2u);
  const Journal journal = platform->journal();
  const auto released = std::find(journal.begin(), journal.end(), "disconnect_remotes");
  const auto connect = std::find(journal.begin(), journal.end(), "connect_device " + pooled.id());
  // The iterator order in the journal proves the release was journaled before connect_device.
  EXPECT_LT(released, connect);
  // The step returns at awaiting_capabilities; the test waits until the backend reaches ready
  // before reading the saved id.
  ASSERT_TRUE(pooled.wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(selected_remote_of(store), pooled.id());
}

TEST_F(ConnectRemoteOverThePoolTest, AStartUpRestoreIsOneLink) {
  ASSERT_TRUE(pooled.backend->schedule_saved_remote_restore(pooled.id()));
  ASSERT_TRUE(pooled.wait_phase(ConnectionPhase::ready));
  // A restore at start-up advances the generation once, to 1.
  EXPECT_EQ(pooled.backend->connection_snapshot().connection_generation, 1u);

  // Connecting the same remote again releases the restored link first.
  auto connected = step();
  ASSERT_TRUE(connected) << connected.error();
  // 1 becomes 2 when the restored link is released, then 3 with the new connect.
  EXPECT_EQ(connected->connection_generation, 3u);
}

}  // namespace
}  // namespace quelto::app::commands
