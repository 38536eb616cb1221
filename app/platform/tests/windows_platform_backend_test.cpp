// The operation set over the platform object: with only its cells (the manual-stop rule of
// raw input, the voice-hold chord cell, the shared state, shutdown and release), and with
// the connection pool over a simulated world (connect and its refusals, disconnect, the
// saved-remote restore, the pool snapshot, the mode switch, the engine choice, the exit).

#include "app/platform/windows_platform_backend.h"

#include <gtest/gtest.h>

#include "app/platform/tests/pooled_platform.h"
#include "base/json/writer.h"
#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/button_mapping_engine.h"
#include "quelto-windows/link/voice_key_state.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "winport/sim/input_sim.h"

namespace quelto::app {
namespace {

namespace model = quelto::model;
using model::ConnectionPhase;
using model::PlatformError;
using model::RemoteModel;
using Lines = std::vector<std::string>;

// This fixture builds the platform with default starters, and the tests here treat it as having no
// components. Only the platform's cells exist: the manual-stop flag, the voice-hold chord, the
// voice usage counters and the raw input status. The model resolver always answers rc001.
class WindowsPlatformBackendTest : public ::testing::Test {
 protected:
  // The voice key state and the Q5 exiting flag are process-wide. Resetting them before each test
  // keeps one test's shutdown or voice state from leaking into the next.
  void SetUp() override {
    windows::reset_voice_key_state_for_tests();
    windows::reset_q5_exiting_for_tests();
  }
  // The shutdown test sets the Q5 exiting flag, so it is cleared again after every test.
  void TearDown() override { windows::reset_q5_exiting_for_tests(); }

  // platform_ is declared before backend_ so it exists when backend_ is built from it. lines_ is
  // declared before the lambda that captures it for the same reason.
  std::shared_ptr<windows::WindowsPlatform> platform_ = windows::start_windows_platform(windows::PlatformStarters{});
  std::vector<std::string> lines_;
  WindowsPlatformBackend backend_{
      platform_, [this](std::string l) { lines_.push_back(std::move(l)); },
      RemoteLinkSteps{.scan_remotes = {},
                      .resolve_remote_model = [](const std::string&) { return PlatformResult<RemoteModel>(RemoteModel::rc001); }}};
};

// The manual-stop flag set by user_stop_raw_input blocks the supervisor's enable switch, which
// then reports success without trying a start. Only a start by the user clears the flag.
TEST_F(WindowsPlatformBackendTest, ManualStopKeepsRawInputOffUntilStartedByTheUser) {
  auto stopped = backend_.user_stop_raw_input();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, quelto::model::RawInputPhase::stopped);
  // The flag lives in the platform object, so the backend and the supervisor both read the same
  // value.
  EXPECT_TRUE(platform_->raw_input_manual_stop->load());

  EXPECT_TRUE(backend_.set_raw_input_enabled(true));  // ignored while the flag is set
  EXPECT_TRUE(platform_->raw_input_manual_stop->load());

  // Starting by hand clears the flag even though no listener is there to start.
  auto started = backend_.user_start_raw_input();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display_text(), "Raw Input failed: raw input listener is unavailable");
  EXPECT_FALSE(platform_->raw_input_manual_stop->load());
  // The supervisor's switch now tries the start, and is told it failed.
  EXPECT_EQ(backend_.set_raw_input_enabled(true).error().display_text(),
            "Raw Input failed: raw input listener is unavailable");
}

// The launcher's own text comes back as a SendInput failure.
TEST_F(WindowsPlatformBackendTest, AFailedLaunchIsASendInputFailureCarryingTheLaunchersText) {
  // The first target carries the mivora:home: prefix with an action the launcher rejects; the
  // second is a missing executable path. In each case the launcher's own message follows the
  // SendInput prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"mivora:home:not-an-action", "家居动作格式无效"},
      {"C:\\Quelto\\missing.exe", "应用不存在：C:\\Quelto\\missing.exe"},
  };
  for (const auto& [target, text] : cases) {
    auto launched = backend_.launch_app_target(target);
    ASSERT_FALSE(launched) << target;
    // The kind is checked on its own, so a matching text under another error kind would still
    // fail.
    EXPECT_EQ(launched.error().kind(), model::PlatformErrorKind::send_input_failed) << target;
    EXPECT_EQ(launched.error().display_text(), "SendInput failed: " + text);
  }
}

// A listener that counts what the supervisor's switch asks of it, and fails both when told.
class CountingRawInput final : public windows::RawInputListener {
 public:
  // The listener reads the platform's raw-input status cell, so its answers follow whatever phase
  // the test sets there.
  explicit CountingRawInput(std::shared_ptr<windows::RawInputStatusCell> status) : status_(std::move(status)) {}
  windows::PlatformResult<model::RawInputStatus> start_listener() override {
    // The counter is bumped before answering, so a failed start or stop is still counted.
    ++starts;
    return answer();
  }
  windows::PlatformResult<model::RawInputStatus> stop_listener() override {
    ++stops;
    return answer();
  }
  // These are public so tests can read the counts and set a failure directly. A set failure makes
  // both start and stop fail with a raw-input error carrying that text.
  int starts = 0;
  int stops = 0;
  std::optional<std::string> failure;

 private:
  // With no failure set, it answers the cell's current status, including the phase the fixture
  // wrote.
  windows::PlatformResult<model::RawInputStatus> answer() const {
    if (failure) return base::fail(PlatformError::raw_input_failed(*failure));
    return status_->get();
  }
  std::shared_ptr<windows::RawInputStatusCell> status_;
};

// Builds a platform whose raw-input starter keeps the created listener. A test can then set the
// status phase and read the start and stop counts the backend's switch causes.
struct PlatformWithListener {
  PlatformWithListener() {
    windows::PlatformStarters starters;
    starters.create_raw_input_listener = [this](std::shared_ptr<windows::RawInputStatusCell> status,
                                                std::shared_ptr<windows::ButtonMappingEngine>) {
      // Tests assert listener is set as soon as start_windows_platform returns.
      listener = std::make_shared<CountingRawInput>(std::move(status));
      return listener;
    };
    platform = windows::start_windows_platform(starters);
  }
  void set_phase(model::RawInputPhase phase) {
    // Writes only the phase into the shared status cell, which is what the backend's switch reads
    // when deciding to start or stop.
    platform->raw_input_status->update([phase](model::RawInputStatus& s) { s.phase = phase; });
  }

  std::shared_ptr<CountingRawInput> listener;
  std::shared_ptr<windows::WindowsPlatform> platform;
};

// The rule in this table: enabling starts only a stopped or failed listener, and only while no
// manual stop is set. Disabling stops only a ready or awaiting listener, even with the manual stop
// set. Every other phase is left alone, and the switch reports success in every case.
TEST(WindowsPlatformBackendRawInput, TheSupervisorsSwitchStartsOnlyStoppedOrFailedAndStopsOnlyRunningListeners) {
  using model::RawInputPhase;
  struct Case {
    RawInputPhase phase;
    bool enabled;
    bool manual_stop;
    int starts;
    int stops;
  };
  // For example, {ready, false, true} expects one stop: the manual stop blocks starts but not
  // stops. {stopped, true, true} expects nothing because the manual stop wins.
  const Case cases[] = {
      {RawInputPhase::stopped, true, false, 1, 0},     {RawInputPhase::failed, true, false, 1, 0},
      {RawInputPhase::starting, true, false, 0, 0},    {RawInputPhase::ready, true, false, 0, 0},
      {RawInputPhase::awaiting, true, false, 0, 0},    {RawInputPhase::unsupported, true, false, 0, 0},
      {RawInputPhase::stopped, true, true, 0, 0},      {RawInputPhase::failed, true, true, 0, 0},
      {RawInputPhase::ready, false, false, 0, 1},      {RawInputPhase::awaiting, false, false, 0, 1},
      {RawInputPhase::ready, false, true, 0, 1},       {RawInputPhase::stopped, false, false, 0, 0},
      {RawInputPhase::failed, false, false, 0, 0},     {RawInputPhase::starting, false, false, 0, 0},
      {RawInputPhase::unsupported, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh platform and listener, so the counts start at zero.
    PlatformWithListener f;
    ASSERT_TRUE(f.listener);
    f.set_phase(c.phase);
    f.platform->raw_input_manual_stop->store(c.manual_stop);
    // The backend is built after the phase and flag are set, with empty link steps and a log that
    // discards lines.
    WindowsPlatformBackend backend(f.platform, [](std::string) {}, RemoteLinkSteps{});
    // The label names the phase, the switch direction and the manual flag, so a failing row can be
    // identified.
    const std::string name = std::string(model::wire_name(c.phase)) + (c.enabled ? " on" : " off") +
                             (c.manual_stop ? " manual" : "");
    EXPECT_TRUE(backend.set_raw_input_enabled(c.enabled)) << name;
    EXPECT_EQ(f.listener->starts, c.starts) << name;
    EXPECT_EQ(f.listener->stops, c.stops) << name;
  }
}

// When the single start or stop the switch tries fails, the switch returns that failure.
TEST(WindowsPlatformBackendRawInput, TheSupervisorsSwitchReturnsAFailedStartOrStop) {
  using model::RawInputPhase;
  const std::pair<RawInputPhase, bool> cases[] = {
      {RawInputPhase::stopped, true}, {RawInputPhase::failed, true},
      {RawInputPhase::ready, false},  {RawInputPhase::awaiting, false},
  };
  for (const auto& [phase, enabled] : cases) {
    PlatformWithListener f;
    f.set_phase(phase);
    f.listener->failure = "RegisterRawInputDevices failed";
    WindowsPlatformBackend backend(f.platform, [](std::string) {}, RemoteLinkSteps{});
    auto switched = backend.set_raw_input_enabled(enabled);
    ASSERT_FALSE(switched) << model::wire_name(phase);
    EXPECT_EQ(switched.error().display_text(), "Raw Input failed: RegisterRawInputDevices failed");
    // The total is one: the stopped and failed cases try one start, and the ready and awaiting
    // cases try one stop.
    EXPECT_EQ(f.listener->starts + f.listener->stops, 1);
  }
}

TEST_F(WindowsPlatformBackendTest, VoiceHoldChordLivesInThePlatformCell) {
  const quelto::model::KeyChord chord{{quelto::model::KeyCode::left_control, quelto::model::KeyCode::space}};
  // The backend stores the chord in the platform's voice_hold_hotkey cell, so reading it through
  // either one gives the same value.
  backend_.set_voice_hold_hotkey_value(chord);
  EXPECT_EQ(platform_->voice_hold_hotkey->get(), chord);
  EXPECT_EQ(backend_.voice_hold_hotkey(), chord);
  backend_.set_voice_hold_hotkey_value(std::nullopt);
  EXPECT_EQ(backend_.voice_hold_hotkey(), std::nullopt);
}

TEST_F(WindowsPlatformBackendTest, SharedStateIsTheVoiceUsageCounters) {
  // shared_state hands out the platform's voice usage counters; comparing raw addresses shows it
  // is that very object.
  EXPECT_EQ(backend_.shared_state().get(), static_cast<void*>(platform_->voice_usage.get()));
}

TEST_F(WindowsPlatformBackendTest, AbsentComponentsAnswerAsNotRunning) {
  // A connect stops what it must (nothing runs) and finds no pool; the manual stop is
  // cleared all the same.
  platform_->raw_input_manual_stop->store(true);
  // With no pool, connect fails with the worker-unavailable error but still clears the manual stop
  // first.
  EXPECT_EQ(backend_.connect_device("x").error(), quelto::model::PlatformError::ble_worker_unavailable());
  EXPECT_FALSE(platform_->raw_input_manual_stop->load());
  EXPECT_EQ(backend_.disconnect_remotes().error(), quelto::model::PlatformError::ble_worker_unavailable());
  // With no pool, the snapshot shows multi-connection off and no devices.
  EXPECT_EQ(base::json::encode(backend_.remote_pool_snapshot()).value(), R"({"enabled":false,"devices":[]})");
  EXPECT_EQ(backend_.list_output_endpoints().error(), quelto::model::PlatformError::wasapi_worker_unavailable());
  EXPECT_EQ(backend_.audio_snapshot(), quelto::model::AudioSnapshot{});
  EXPECT_EQ(backend_.connection_snapshot(), quelto::model::ConnectionSnapshot{});
  // The debug text names WindowsPlatform here, where the not-started platform names itself. Only
  // the prefix is checked.
  EXPECT_EQ(backend_.debug_text().rfind("WindowsPlatform { connection: ConnectionSnapshot { phase: Idle,", 0), 0u);
}

TEST_F(WindowsPlatformBackendTest, EngineIsChosenByModel) {
  model::ButtonMappings xiaomi;
  xiaomi.enabled = false;
  model::ButtonMappings g10;
  // The G10 set differs from the default only by one application entry, which is enough to tell
  // the two sets apart.
  g10.applications.push_back({.name = "记事本", .path = "C:\\Windows\\notepad.exe"});
  // Every model but g10 goes to the Xiaomi engine, unknown included.
  backend_.update_button_mappings(RemoteModel::unknown, xiaomi);
  backend_.update_button_mappings(RemoteModel::g10, g10);
  // Without a remote the active remote's engine is the Xiaomi one.
  EXPECT_EQ(backend_.button_mappings(), xiaomi);
  // Both the gate snapshot and the runtime snapshot report the disabled flag of the Xiaomi set.
  EXPECT_FALSE(backend_.button_mapping_snapshot().enabled);
  EXPECT_FALSE(backend_.runtime_snapshot().button_mapping.enabled);
  // The active-set write goes to the Xiaomi engine, since no remote is connected, so
  // button_mappings now equals the G10 set.
  backend_.update_active_button_mappings(g10);
  EXPECT_EQ(backend_.button_mappings(), g10);
  // The G10 takeover needs a connected G10 first.
  EXPECT_EQ(backend_.start_g10_keys("python.exe", "g10-helper.py").error(), kG10NotReadyMessage);
  // With no engine running, a scene is refused with the stopped-engine message even though its
  // completion would succeed.
  EXPECT_EQ(backend_.apply_scene_for_model(RemoteModel::rc001, xiaomi, [] { return MessageResult<void>(); }).error(),
            "按键引擎已停止");
}

TEST_F(WindowsPlatformBackendTest, ShutdownMarksQ5ExitingAndReleaseDropsThePlatform) {
  // Shutdown sets the process-wide Q5 exiting flag, which TearDown clears again.
  EXPECT_TRUE(backend_.shutdown_backend(std::chrono::seconds(5)));
  EXPECT_TRUE(windows::q5_exiting());

  std::weak_ptr<windows::WindowsPlatform> weak = platform_;
  platform_.reset();
  // The backend still holds the platform after the fixture drops its own reference.
  EXPECT_FALSE(weak.expired());
  backend_.release_components();
  EXPECT_TRUE(weak.expired()) << "released on the calling thread";
  // Later calls answer as with no components.
  EXPECT_EQ(backend_.voice_hold_hotkey(), std::nullopt);
  // A second shutdown after release still succeeds, with nothing left to stop.
  EXPECT_TRUE(backend_.shutdown_backend(std::chrono::seconds(5)));
}

TEST(WindowsPlatformBackendInput, SyntheticInputGoesThroughTheSendInputBackend) {
  quelto::testing::ManualWorld world;
  windows::PlatformStarters starters;
  // The SendInput backend runs on the simulated world's clock and input side, with its log
  // discarded.
  starters.create_send_input = [&world] {
    return windows::create_send_input_backend(windows::SendInputOptions{
        .clock = &world.clock, .world = world.world.get(), .log = [](std::string) {}, .arm_open_with_guard = {}});
  };
  auto platform = windows::start_windows_platform(starters);
  WindowsPlatformBackend backend(platform, [](std::string) {}, RemoteLinkSteps{});

  auto tapped = backend.shortcut_action({model::KeyCode::control, model::KeyCode::s});
  ASSERT_TRUE(tapped);
  // The shortcut tap submits four events, which count toward the totals checked below.
  EXPECT_EQ(tapped->submitted_events, 4u);
  ASSERT_TRUE(backend.scroll_wheel(model::ScrollDirection::down, 3));
  ASSERT_TRUE(backend.perform_mouse_action(model::MouseClickAction{model::MouseClickKind::double_left}));
  ASSERT_TRUE(backend.perform_mouse_action(model::MouseMoveAction{model::MoveDirection::right, 40}));
  // Each of these kinds is refused as unsupported before anything is submitted.
  for (model::ButtonAction other : {model::ButtonAction(model::ScrollAction{}), model::ButtonAction(model::ShortcutAction{}),
                                    model::ButtonAction(model::OpenAppAction{}), model::ButtonAction(model::DisabledAction{})}) {
    EXPECT_EQ(backend.perform_mouse_action(other).error().display_text(), "SendInput failed: unsupported mouse action");
  }
  // The four successful calls give four batches. The ten events are the shortcut's four plus six
  // from the scroll, click and move; no error has happened yet.
  const model::SendInputStatus status{.available = true, .submitted_batches = 4, .submitted_events = 10, .last_error = {}};
  EXPECT_EQ(backend.send_input_snapshot(), status);
  // With a SendInput backend present, the runtime snapshot reports it ready.
  EXPECT_TRUE(backend.runtime_snapshot().send_input_ready);
  EXPECT_EQ(winport::InputSim(*world.world).take_delivered().events.size(), 9u);
  EXPECT_EQ(winport::InputSim(*world.world).cursor(), (winport::Point{1000, 540}));

  // A failure is kept as the last error and shown in the snapshot.
  EXPECT_EQ(backend.scroll_wheel(model::ScrollDirection::up, 0).error().display_text(),
            "SendInput failed: SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100");
  // The amount 0 is outside the 1..=100 range the message names. The failure is kept as the
  // snapshot's last error.
  EXPECT_TRUE(backend.send_input_snapshot().last_error.has_value());
}

// ---------------------------------------------------------------------------------------
// With the connection pool: real workers on a simulated world.

class PooledBackendTest : public ::testing::Test {
 protected:
  // Looks up the simulated device id for a scenario key: rc1 and rc2 are RC001 remotes and g1 is
  // the G10.
  std::string id(std::string_view remote = "rc1") { return pooled.id(remote); }
  bool wait_phase(ConnectionPhase p) { return pooled.wait_phase(p); }
  // The pool snapshot as JSON text, so tests can compare its exact wire shape.
  std::string pool_json() { return base::json::encode(backend->remote_pool_snapshot()).value(); }
  // Takes the stops recorded so far and empties the record, so each check sees only the stops
  // since the last one.
  Lines stops() { return pooled.stops->take(); }

  // pooled owns the world, platform and backend. Its teardown stops the workers and checks that no
  // worker thread remains. The references below alias its members.
  testing::PooledPlatform pooled;
  std::shared_ptr<windows::WindowsPlatform>& platform = pooled.platform;
  std::shared_ptr<WindowsPlatformBackend>& backend = pooled.backend;
  quelto::testing::ManualWorld& world = pooled.world;
};

TEST_F(PooledBackendTest, ConnectAndDisconnectTheRc001) {
  model::ConnectionSnapshot fresh;
  fresh.power_notifications_available = true;  // the worker holds its suspend/resume registration
  EXPECT_EQ(backend->connection_snapshot(), fresh);
  platform->raw_input_manual_stop->store(true);

  // In single-remote mode, connect stops the Q5 mapping, the G10 helper and the enhanced helper in
  // that order. It clears the manual stop and answers awaiting_capabilities while the worker goes
  // on to ready.
  auto connected = backend->connect_device(id());
  ASSERT_TRUE(connected) << connected.error().display_text();
  // Single-remote mode: what served the remote before is stopped first.
  EXPECT_EQ(stops(), (Lines{"stop q5", "stop g10", "stop enhanced"}));
  EXPECT_EQ(connected->phase, ConnectionPhase::awaiting_capabilities);
  EXPECT_EQ(connected->remote_model, RemoteModel::rc001);
  EXPECT_FALSE(platform->raw_input_manual_stop->load()) << "the connect clears the manual stop";
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  EXPECT_TRUE(backend->model_connected(RemoteModel::rc001));
  EXPECT_FALSE(backend->model_connected(RemoteModel::g10));
  EXPECT_TRUE(backend->connection_snapshot().capabilities);
  // Single-remote mode: the pool holds no pooled remote.
  EXPECT_EQ(pool_json(), R"({"enabled":false,"devices":[]})");
  // In single-remote mode, removing one pool device is refused with the worker-unavailable text,
  // even while that remote is connected.
  EXPECT_EQ(backend->disconnect_pool_device(id()).error().display_text(), "BLE worker is unavailable");

  EXPECT_EQ(stops(), Lines{}) << "a refused removal stops nothing";

  // The disconnect answers idle, and the RC001 no longer counts as connected.
  auto disconnected = backend->disconnect_remotes();
  ASSERT_TRUE(disconnected) << disconnected.error().display_text();
  EXPECT_EQ(disconnected->phase, ConnectionPhase::idle);
  EXPECT_FALSE(backend->model_connected(RemoteModel::rc001));
  // The Q5 mapping and the G10 helper before the disconnect; after it, everything no
  // connected remote needs.
  EXPECT_EQ(stops(), (Lines{"stop q5", "stop g10", "stop g10", "stop enhanced", "stop q5"}));
  // Checks that the simulated world holds no open link after the disconnect.
  windows::test_support::expect_nothing_open(world.sim());
}

TEST_F(PooledBackendTest, OtherModelsAreRefusedBeforeAnythingIsStopped) {
  platform->raw_input_manual_stop->store(true);
  // The model is resolved before any stop: the G10 is refused with the beta message, the manual
  // stop stays set and nothing is stopped.
  auto refused = backend->connect_device(id("g1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "ATVV protocol failed: 当前公测版仅支持小米 RC001");
  EXPECT_TRUE(platform->raw_input_manual_stop->load());
  EXPECT_EQ(stops(), Lines{});
  EXPECT_EQ(backend->connection_snapshot().phase, ConnectionPhase::idle);

  // A device Windows does not know fails with the model resolution's own error.
  auto unknown = backend->connect_device("BluetoothLE#BluetoothLEc0:3c:59:00:00:01-00:00:00:00:00:99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), model::PlatformErrorKind::windows_api);
  EXPECT_EQ(backend->connection_snapshot().phase, ConnectionPhase::idle);
}

// With a raw-input listener: it is stopped last, after the helpers and the Q5 mapping, and a
// stop that fails ends the connect with its failure before anything is connected.
TEST(PooledBackendRawInput, AFailedRawInputStopEndsTheConnectBeforeTheRemoteIsConnected) {
  // The recorded listener is created only when RawInputUse::recorded is passed.
  testing::PooledPlatform pooled(testing::kRemotesScenario, testing::RawInputUse::recorded);
  ASSERT_TRUE(pooled.raw_input);
  const std::string rc1 = pooled.id();
  // Stops run in this order: Q5 mapping, G10 helper, enhanced helper, then raw input.
  const Lines in_order = {"stop q5", "stop g10", "stop enhanced", "stop raw input"};

  pooled.raw_input->set_stop_failure("UnregisterRawInputDevices failed");
  auto refused = pooled.backend->connect_device(rc1);
  ASSERT_FALSE(refused) << "connected although the raw-input stop failed";
  EXPECT_EQ(refused.error().display_text(), "Raw Input failed: UnregisterRawInputDevices failed");
  EXPECT_EQ(pooled.stops->take(), in_order);
  // Letting the world run pending work first means the idle check comes after anything the failed
  // connect queued.
  pooled.world.settle();
  EXPECT_EQ(pooled.backend->connection_snapshot().phase, ConnectionPhase::idle);
  EXPECT_FALSE(pooled.backend->model_connected(RemoteModel::rc001));
  windows::test_support::expect_nothing_open(pooled.world.sim());

  // Once the stop succeeds, the same connect goes through after the same stops.
  pooled.raw_input->set_stop_failure(std::nullopt);
  auto connected = pooled.backend->connect_device(rc1);
  ASSERT_TRUE(connected) << connected.error().display_text();
  EXPECT_EQ(pooled.stops->take(), in_order);
  EXPECT_EQ(connected->phase, ConnectionPhase::awaiting_capabilities);
  ASSERT_TRUE(pooled.wait_phase(ConnectionPhase::ready));
}

TEST_F(PooledBackendTest, TheMultiRemoteSwitchOnlyTurnsOff) {
  // Turning multi-connection on is refused in this build; turning it off succeeds and leaves the
  // pool empty.
  EXPECT_EQ(backend->set_multi_connection(true).error().display_text(),
            "ATVV protocol failed: 多连接测试仅供内部版本使用");
  EXPECT_TRUE(backend->set_multi_connection(false));
  EXPECT_EQ(pool_json(), R"({"enabled":false,"devices":[]})");
}

TEST_F(PooledBackendTest, TheSavedRemoteIsRestoredThroughThePool) {
  // The restore answers reconnecting at once and logs one scheduled line through the operation
  // set's log. The pool then connects to the remote and reaches ready.
  auto restored = backend->schedule_saved_remote_restore(id());
  ASSERT_TRUE(restored) << restored.error().display_text();
  EXPECT_EQ(restored->phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(pooled.lines(), Lines{"remote_restore phase=scheduled source=saved_device"});
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(backend->connection_snapshot().remote_model, RemoteModel::rc001);
  // The generation reads 1 for this first connection.
  EXPECT_EQ(backend->connection_snapshot().connection_generation, 1u);
}

// Multi-remote mode, reachable only through the pool's test switch: a connect keeps the
// manual stop while a Xiaomi remote is connected and stops no helper, and removing one
// pooled remote answers that remote's own snapshot and stops only what no remaining remote
// needs.
TEST_F(PooledBackendTest, MultiRemoteModeBehindTheTestSwitch) {
  // The pool's test switch is the only way into multi-remote mode here, since
  // set_multi_connection(true) is refused.
  ASSERT_TRUE(pooled.pool->set_pool_multi_mode_for_tests(true));
  platform->raw_input_manual_stop->store(true);
  ASSERT_TRUE(backend->connect_device(id("rc1")));
  // The first RC001 connect clears the manual stop, as in single-remote mode.
  EXPECT_FALSE(platform->raw_input_manual_stop->load()) << "no Xiaomi remote was connected yet";
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));

  platform->raw_input_manual_stop->store(true);
  auto second = backend->connect_device(id("rc2"));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_TRUE(platform->raw_input_manual_stop->load()) << "an RC001 is connected already";
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  // The active connection snapshot follows the newest remote, which is rc2 in the scenario.
  EXPECT_EQ(backend->connection_snapshot().remote_name, "小米蓝牙遥控器2");
  const std::string pool_text = pool_json();
  // Only the JSON prefix and one connection field are checked, because ids and phases vary between
  // runs.
  EXPECT_EQ(pool_text.rfind(R"({"enabled":true,"devices":[{"id":)", 0), 0u) << pool_text;
  EXPECT_NE(pool_text.find(R"(,"connection":{"phase":)"), std::string::npos) << pool_text;

  // Turning multi mode off while two remotes are connected is refused and stops nothing.
  EXPECT_EQ(backend->set_multi_connection(false).error().display_text(),
            "ATVV protocol failed: 请先断开其他遥控器，再关闭多连接测试");
  EXPECT_EQ(stops(), Lines{});
  // Removing rc1 answers rc1's own snapshot, now idle with an unknown model, while the active
  // connection stays on rc2.
  auto removed = backend->disconnect_pool_device(id("rc1"));
  ASSERT_TRUE(removed) << removed.error().display_text();
  EXPECT_EQ(removed->phase, ConnectionPhase::idle);
  EXPECT_EQ(removed->remote_model, RemoteModel::unknown);
  EXPECT_EQ(backend->connection_snapshot().remote_name, "小米蓝牙遥控器2");
  EXPECT_EQ(backend->connection_snapshot().phase, ConnectionPhase::ready);
  EXPECT_TRUE(backend->model_connected(RemoteModel::rc001));
  EXPECT_EQ(stops(), (Lines{"stop g10", "stop q5"})) << "an RC001 is still connected: the enhanced keys stay";

  // In multi-remote mode the disconnect takes the selected remote only, and stops nothing first.
  ASSERT_TRUE(backend->disconnect_remotes());
  EXPECT_FALSE(backend->model_connected(RemoteModel::rc001));
  // With no RC001 left, the enhanced helper is stopped as well.
  EXPECT_EQ(stops(), (Lines{"stop g10", "stop enhanced", "stop q5"}));
  // With every remote gone, multi mode can now be turned off, and the pool is empty again.
  EXPECT_TRUE(backend->set_multi_connection(false));
  EXPECT_EQ(pool_json(), R"({"enabled":false,"devices":[]})");
}

TEST_F(PooledBackendTest, ExitEndsTheLiveSessionAndReleaseStopsTheWorker) {
  ASSERT_TRUE(backend->connect_device(id()));
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  // Shutdown within kBleShutdownBudget writes a requested line and a completed line to the link
  // log.
  ASSERT_TRUE(backend->shutdown_backend(windows::kBleShutdownBudget));
  Lines exit_lines;
  for (const auto& l : pooled.link_log.lines()) {
    // Only app_exit lines are kept, and without_elapsed replaces the elapsed time with N so the
    // comparison is stable.
    if (l.starts_with("app_exit")) exit_lines.push_back(windows::test_support::without_elapsed(l));
  }
  EXPECT_EQ(exit_lines, (Lines{"app_exit ble_session_shutdown phase=requested timeout_ms=5000",
                               "app_exit ble_session_shutdown phase=completed terminal_result=passed "
                               "error_code=none elapsed_ms=N"}));
  // The backend holds the last reference, as in the program: the release ends the
  // platform, which joins the worker (ended already or not).
  platform.reset();
  backend->release_components();
  // After the release, no BLE worker thread is left running.
  EXPECT_EQ(base::live_named_threads(windows::kBleWorkerThreadName), 0u);
}

}  // namespace
}  // namespace quelto::app

namespace quelto::app {
namespace {

// With both mapping engines: each entry reaches the engine of its model.
TEST(WindowsPlatformBackendEngines, EntriesReachTheEngineOfTheirModel) {
  namespace model = quelto::model;
  using model::RemoteModel;
  // Button bindings are process-wide. Resetting them here and at the end keeps other tests'
  // listeners out of the count below.
  windows::reset_button_bindings_for_tests();
  windows::KeyGateState gate;  // no key gate runs: observation mode
  windows::PlatformStarters starters;
  // The starter builds whichever engine kind EngineStart asks for, and both engines share one gate
  // state. With install_gate_edge_sink off, edges reach the engine only through its sender.
  starters.start_button_mapping_engine =
      [&gate](const windows::EngineStart& start) -> std::shared_ptr<windows::ButtonMappingEngine> {
    windows::MappingEngineOptions o;
    o.kind = start.xiaomi ? windows::EngineKind::xiaomi : windows::EngineKind::g10;
    o.runner = start.runner;
    o.voice_usage = start.voice_usage;
    o.edge_status = start.status;
    o.gate = &gate;
    o.log = [](std::string) {};
    o.install_gate_edge_sink = false;
    return windows::start_button_mapping_engine(std::move(o));
  };
  auto platform = windows::start_windows_platform(starters);
  WindowsPlatformBackend backend(platform, [](std::string) {}, RemoteLinkSteps{});

  model::ButtonMappings xiaomi;
  xiaomi.actions[model::RemoteButton::ok].single = model::MouseClickAction{};
  model::ButtonMappings g10;
  g10.enabled = false;
  // rc003 is not the G10, so its set reaches the Xiaomi engine.
  backend.update_button_mappings(RemoteModel::rc003, xiaomi);
  backend.update_button_mappings(RemoteModel::g10, g10);
  EXPECT_EQ(platform->xiaomi_engine->mappings(), xiaomi);
  EXPECT_EQ(platform->g10_engine->mappings(), g10);
  EXPECT_EQ(backend.button_mappings(), xiaomi);  // no remote: the Xiaomi engine's
  // Installing the Xiaomi set also writes the shared gate's bound mask and its mapping-enabled
  // flag.
  EXPECT_EQ(gate.bound_mask.load(), 0x2u);
  EXPECT_TRUE(gate.mapping_enabled.load());

  // A scene goes through the engine: the completion's refusal comes back, its success
  // installs the set.
  EXPECT_EQ(backend
                .apply_scene_for_model(RemoteModel::g10, xiaomi,
                                       [] { return MessageResult<void>(base::fail(std::string("当前场景不存在"))); })
                .error(),
            "当前场景不存在");
  // The refused completion leaves the G10 engine's set unchanged.
  EXPECT_EQ(platform->g10_engine->mappings(), g10);
  int completions = 0;
  ASSERT_TRUE(backend.apply_scene_for_model(RemoteModel::g10, xiaomi, [&completions] {
    ++completions;
    return MessageResult<void>();
  }));
  // The completion runs once, and only then is the scene installed in the G10 engine.
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(platform->g10_engine->mappings(), xiaomi);
  EXPECT_EQ(gate.bound_mask.load(), 0x2u) << "the G10 engine leaves the key gate's values alone";

  // One registered callback sees the engines' edges and is in the list of the other paths.
  std::atomic<int> edges{0};
  std::atomic<int> gestures{0};
  backend.set_button_action_sink([&edges](const model::ButtonEvent&) { ++edges; });
  backend.set_button_event_sink([&gestures](const model::FiredGesture&) { ++gestures; });
  EXPECT_EQ(windows::button_event_listeners().size(), 1u);
  windows::EngineSender sender = platform->xiaomi_engine->sender();
  // A press and then a release of ok go straight into the Xiaomi engine.
  ASSERT_TRUE(sender.send(windows::GateEdge{.button = model::RemoteButton::ok, .is_pressed = true}));
  ASSERT_TRUE(sender.send(windows::GateEdge{.button = model::RemoteButton::ok, .is_pressed = false}));
  // Both edges reach the action sink, and the pair fires one single-press gesture. Delivery is
  // asynchronous, hence the polling wait.
  ASSERT_TRUE(quelto::testing::eventually([&] { return edges == 2 && gestures == 1; }));
  const model::KeyGateStatus status = backend.button_mapping_snapshot();
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.gate_active);
  EXPECT_EQ(status.fired_gestures, 1u);
  EXPECT_EQ(status.last_fired, (model::FiredGesture{model::RemoteButton::ok, model::ButtonTrigger::single}));
  // last_error holds the gate refusal text because no key gate runs.
  EXPECT_EQ(status.last_error, std::string(windows::kGateRefusalText));
  EXPECT_EQ(backend.runtime_snapshot().button_mapping, status);
  // The one fired gesture counts as one button press in the voice usage counters. Both edges are
  // counted in the raw input status.
  EXPECT_EQ(platform->voice_usage->counts().button_presses, 1u);
  EXPECT_EQ(platform->raw_input_status->get().semantic_edge_count, 2u);
  windows::reset_button_bindings_for_tests();
}

}  // namespace
}  // namespace quelto::app
