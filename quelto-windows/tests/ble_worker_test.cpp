// The BLE session worker on its own thread against the simulated remote, on a ManualClock:
// connecting, the capability exchange and its deadline, link loss and the reconnect chain
// with radio recovery, battery readings, restore, disconnect, sleep and wake, and the
// microphone gate of control notifications.

#include "quelto-windows/ble/ble_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quelto-core/atvv_error.h"
#include "quelto-windows/ble/sleep_wake.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/tests/ble_worker_test_support.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::RemoteModel;
using quelto::testing::eventually;
using test_support::expect_nothing_open;
using test_support::WorkerHarness;
using Lines = std::vector<std::string>;
using winport::OpRule;
using winport::SimFailure;

// The text the record's last_error starts with after a connected link drops, before the reconnect
// suffix that notice() appends.
const std::string kLost = "小米语音遥控器蓝牙连接已断开";
// The display text a GATT subscription failure gives while the remote is out of range. The stage
// table below expects the same text from a descriptor write failing with
// GattCommunicationStatus::unreachable.
const std::string kUnreachable = "Xiaomi voice remote GATT operation failed: 订阅 GATT 通知返回状态 1";

// Builds the last_error the record shows while a reconnect is pending: the error text, then a
// suffix with the delay in whole seconds and the attempt number. For example, notice(kLost, 2, 1)
// is the text after a drop, and it pairs with the log line scheduled(1, 2000).
std::string notice(const std::string& message, int seconds, int attempt) {
  return message + "；将在 " + std::to_string(seconds) + " 秒后进行第 " + std::to_string(attempt) + " 次重连";
}

// Builds the exact log line of a scheduled reconnect, with the delay in milliseconds. Every
// reconnect these tests compare against carries reason_code=connection_failed.
std::string scheduled(int attempt, int delay_ms) {
  return "ble_reconnect phase=scheduled attempt=" + std::to_string(attempt) + " delay_ms=" + std::to_string(delay_ms) +
         " reason_code=connection_failed";
}

// Each test gets a fresh WorkerHarness whose worker is already started. Tests then drive it only
// through messages, simulated remote events and clock advances.
class BleWorkerTest : public ::testing::Test {
 protected:
  // Starting in the constructor gives every test a running, idle worker. It also produces the
  // single worker_start probe line that the first test counts.
  BleWorkerTest() { h_.start(); }

  // The worker's key in the process-wide registries.
  OsThreadId worker_id() {
    // The registry is keyed by the worker's OS thread id, and only this fixture's worker should be
    // in it.
    const auto phases = phase_registry_snapshot();
    EXPECT_EQ(phases.size(), 1u);
    // Returns 0 on an empty registry so begin() is never dereferenced. The EXPECT above has
    // already recorded the failure.
    return phases.empty() ? 0 : phases.begin()->first;
  }

  // The current connection epoch, as the last connect stamped it.
  std::uint64_t epoch() { return h_.record().connection_generation; }

  // Waits until the worker has scheduled `count` reconnects in all.
  void wait_scheduled(std::size_t count) { ASSERT_TRUE(h_.wait_line("ble_reconnect phase=scheduled", count)); }

  // The harness owns the simulated world, the worker and the captured log. Its destructor runs
  // after each test body.
  WorkerHarness h_;
};

// A connect replies before the capability exchange finishes, so the reply shows
// awaiting_capabilities and no capabilities. The remote's later answer alone moves the link to
// ready.
TEST_F(BleWorkerTest, ConnectAwaitsCapabilitiesThenTheReplyMakesTheLinkReady) {
  auto reply = h_.connect();
  ASSERT_TRUE(reply) << reply.error().display_text();
  EXPECT_EQ(reply->phase, ConnectionPhase::awaiting_capabilities);
  EXPECT_EQ(reply->remote_model, RemoteModel::rc001);
  EXPECT_EQ(reply->remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_FALSE(reply->capabilities);

  // Ready is reached only after the worker has handled the remote's capability reply that arrived
  // as a control notification.
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  const auto r = h_.record();
  ASSERT_TRUE(r.capabilities);
  // These are the values the test expects the simulated remote to answer with when no voice
  // profile is set.
  EXPECT_EQ(r.capabilities->version, 0x0100);
  EXPECT_EQ(r.capabilities->sample_rate, 16000u);
  EXPECT_FALSE(r.last_error);
  EXPECT_EQ(r.reconnect_attempt, 0u);
  EXPECT_EQ(phase_registry_snapshot().at(worker_id()), ConnectionPhase::ready);
  // Exactly one probe line, written when the fixture constructor started the worker, not one per
  // connect.
  EXPECT_EQ(h_.lines("resource_probe reason=worker_start checkpoint=ble_worker ").size(), 1u);

  // The capability deadline went with the reply: 10 s later nothing happens.
  h_.advance(10s);
  // sync() lets the worker handle everything the advance made due before the phase is read.
  h_.sync();
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
  EXPECT_TRUE(h_.lines("ble_reconnect").empty());
}

// With answers_capabilities off, the remote never replies, so only the capability deadline can end
// awaiting_capabilities.
TEST_F(BleWorkerTest, NoCapabilityReplyWithinTenSecondsTearsDownAndReconnects) {
  winport::RemoteVoiceProfile silent;
  silent.answers_capabilities = false;
  h_.sim().set_voice_profile("rc1", silent);
  ASSERT_TRUE(h_.connect());

  // The deadline is connect time plus 10 s on the ManualClock. At 10 s minus 1 ns it has not
  // fired, and the next 1 ns makes it due, which pins the deadline to exactly 10 s.
  h_.advance(10s - 1ns);
  h_.sync();
  EXPECT_EQ(h_.phase(), ConnectionPhase::awaiting_capabilities);
  h_.advance(1ns);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::reconnecting));
  // A timeout counts as a failed connection: attempt 1 is scheduled after 2 s.
  EXPECT_EQ(h_.record().last_error, notice("等待小米语音遥控器返回 ATVV 能力超时", 2, 1));
  // Exactly one reconnect line, so the timeout was handled once.
  EXPECT_EQ(h_.lines("ble_reconnect"), Lines{scheduled(1, 2000)});
  // The timeout tore down the session it had opened, so no handler or object is left.
  expect_nothing_open(h_.sim());
}

// Drives the backoff 2 s, 4 s, 8 s through failures while out of range, then a success that resets
// the chain.
TEST_F(BleWorkerTest, ALostLinkReconnectsWithTheBackoffUntilTheRemoteIsBack) {
  h_.connect_ready();
  // Passing false leaves the remote out of range after the drop, so the reconnects that follow
  // must fail.
  h_.sim().drop_link("rc1", false);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::reconnecting));
  EXPECT_EQ(h_.record().last_error, notice(kLost, 2, 1));
  EXPECT_EQ(h_.record().remote_model, RemoteModel::rc001);  // the remote is kept while reconnecting
  expect_nothing_open(h_.sim());

  // Out of range: each attempt fails at the first subscription and doubles the delay.
  h_.advance(2s);
  // The 2 s reconnect ran, failed at its first subscription and scheduled attempt 2.
  wait_scheduled(2);
  // The delay doubles: attempt 2 waits 4 s, and its text now carries the subscription failure
  // rather than the lost-link text.
  EXPECT_EQ(h_.record().last_error, notice(kUnreachable, 4, 2));
  expect_nothing_open(h_.sim());
  h_.advance(4s);
  wait_scheduled(3);
  // Attempts 1 to 3 were scheduled with 2000, 4000 and 8000 ms.
  EXPECT_EQ(h_.lines("ble_reconnect"), (Lines{scheduled(1, 2000), scheduled(2, 4000), scheduled(3, 8000)}));
  // The user's connect is attempt 0 with reconnecting=false. Only connects made by the chain are
  // marked reconnecting and numbered from 1.
  EXPECT_EQ(h_.lines("ble_connect phase=requested"),
            (Lines{"ble_connect phase=requested reconnecting=false attempt=0",
                   "ble_connect phase=requested reconnecting=true attempt=1",
                   "ble_connect phase=requested reconnecting=true attempt=2"}));

  // Back in range: the next attempt connects and the reply resets the chain.
  h_.sim().set_in_range("rc1", true);
  // Advancing the third delay of 8 s runs attempt 3, which now finds the remote in range.
  h_.advance(8s);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  // A successful capability reply resets the attempt counter and clears the error, so the next
  // loss starts the backoff over.
  EXPECT_EQ(h_.record().reconnect_attempt, 0u);
  EXPECT_FALSE(h_.record().last_error);
  // The recovery ends the failure episode with one probe line.
  EXPECT_EQ(h_.lines("resource_probe reason=episode_end").size(), 1u);

  // A new loss starts at 2 s again.
  h_.sim().drop_link("rc1", true);
  // Four scheduled lines in all: the three earlier ones plus this loss. The new one is attempt 1
  // at 2000 ms again, not attempt 4.
  ASSERT_TRUE(h_.wait_line("ble_reconnect phase=scheduled", 4));
  EXPECT_EQ(h_.lines("ble_reconnect").back(), scheduled(1, 2000));
}

// The reply carries the connect error, yet the worker has already moved to reconnecting and armed
// attempt 1 by the time the reply is read.
TEST_F(BleWorkerTest, AFailedConnectRepliesWithTheErrorAndSchedulesAReconnect) {
  h_.sim().set_in_range("rc1", false);
  auto reply = h_.connect();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display_text(), kUnreachable);
  EXPECT_EQ(h_.phase(), ConnectionPhase::reconnecting);
  EXPECT_EQ(h_.record().last_error, notice(kUnreachable, 2, 1));
  // The first failure of a run opens an episode, logged once.
  EXPECT_EQ(h_.lines("resource_probe reason=episode_start").size(), 1u);
  expect_nothing_open(h_.sim());
}

// Fails each stage of the connect path in turn and checks the exact display text. It also checks
// that the partly built session was closed at every stage.
TEST_F(BleWorkerTest, AFailureAtEachStageLeavesNothingOpenAndSchedulesAReconnect) {
  // The Windows-API text is built from the same error code the rule injects, so the expected text
  // follows the sim's wording of that HRESULT.
  const std::string not_connected = "Windows API failed: " + winport::win_error(winport::kEDeviceNotConnected).text();
  const auto hr = SimFailure::hresult_code(winport::kEDeviceNotConnected);
  const auto gatt = SimFailure::gatt(winport::GattCommunicationStatus::unreachable);
  struct Case {
    const char* op;
    SimFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {"BluetoothLEDevice.FromBluetoothAddressAsync", hr, not_connected},
      {"BluetoothLEDevice.Name", hr, not_connected},
      {"BluetoothLEDevice.GetGattServicesForUuidAsync", gatt,
       "Xiaomi voice remote GATT operation failed: 发现 ATVV 服务返回状态 1"},
      {"GattDeviceService.GetCharacteristicsForUuidAsync", gatt,
       "Xiaomi voice remote GATT operation failed: 发现 ATVV 特征返回状态 1"},
      {"GattCharacteristic.ValueChanged.add", hr, not_connected},
      {"GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync", gatt, kUnreachable},
      {"BluetoothLEDevice.ConnectionStatusChanged.add", hr, not_connected},
      {"GattCharacteristic.WriteValueWithOptionAsync",
       SimFailure::gatt(winport::GattCommunicationStatus::access_denied),
       "Xiaomi voice remote GATT operation failed: 写入 ATVV 控制命令返回状态 3"},
  };
  // Each case adds one rule, connects, expects attempt 1 after 2 s, and clears the rules. The
  // clock never moves inside the loop, so no earlier reconnect runs between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(h_.sim().add_rule(OpRule::failing(c.op, c.failure)));
    auto reply = h_.connect();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display_text(), c.text);
    EXPECT_EQ(h_.phase(), ConnectionPhase::reconnecting);
    EXPECT_EQ(h_.record().last_error, notice(c.text, 2, 1));
    expect_nothing_open(h_.sim());
    h_.sim().clear_rules();
  }
  // The remote itself was fine all along: the next attempt connects.
  h_.advance(2s);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
}

// Counts radio restarts over runs of failures: a restart on every fifth consecutive failure, at
// most two per window, then a cooldown before the next window opens.
TEST_F(BleWorkerTest, FailureRunsRestartTheRadioTwiceThenCoolDown) {
  h_.sim().set_in_range("rc1", false);
  ASSERT_FALSE(h_.connect());  // failure 1
  // Failures 2 to 5 come after 2, 4, 8 and 16 s; the fifth restarts the radio.
  const std::chrono::seconds delays[] = {2s, 4s, 8s, 16s};
  // Delay i runs the failure that schedules reconnect i+2. Failure 1 came from the connect itself.
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    h_.advance(delays[i]);
    wait_scheduled(i + 2);
  }
  // The fifth failure triggered the radio cycle through the harness, which counts it in
  // radio_cycles.
  ASSERT_TRUE(h_.wait_line("ble_radio_recovery phase=completed"));
  // The reset of the attempt counter after the restart is published asynchronously, hence the
  // wait.
  ASSERT_TRUE(eventually([&] { return h_.record().reconnect_attempt == 0; }));
  EXPECT_EQ(h_.radio_cycles, 1);
  EXPECT_EQ(h_.lines("ble_radio_recovery phase=requested"),
            Lines{"ble_radio_recovery phase=requested consecutive_failures=5 window=1 cycle=1 max_cycles=2"});
  EXPECT_EQ(h_.record().last_error, "蓝牙无线电已重启，正在重新连接小米语音遥控器…");
  EXPECT_EQ(h_.record().reconnect_attempt, 0u);

  // 2 s after the restart comes the next attempt, the first of a new run.
  h_.advance(2s);
  wait_scheduled(6);
  // After a restart the chain starts over: the next reconnect is attempt 1 at 2000 ms.
  EXPECT_EQ(h_.lines("ble_reconnect").back(), scheduled(1, 2000));
  // The connect made right after the restart runs as attempt 0 of the new run, still marked
  // reconnecting.
  EXPECT_EQ(h_.lines("ble_connect phase=requested").back(), "ble_connect phase=requested reconnecting=true attempt=0");
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    h_.advance(delays[i]);
    wait_scheduled(i + 7);
  }
  ASSERT_TRUE(h_.wait_line("ble_radio_recovery phase=completed", 2));
  ASSERT_TRUE(eventually([&] { return h_.record().reconnect_attempt == 0; }));
  EXPECT_EQ(h_.radio_cycles, 2);
  EXPECT_EQ(h_.lines("ble_radio_recovery phase=requested").back(),
            "ble_radio_recovery phase=requested consecutive_failures=5 window=1 cycle=2 max_cycles=2");

  // The cooldown: the attempts go on, the radio is left alone for 60 s.
  const std::chrono::seconds more[] = {2s, 2s, 4s, 8s, 16s};
  for (std::size_t i = 0; i < std::size(more); ++i) {
    h_.advance(more[i]);
    wait_scheduled(i + 11);
  }
  h_.sync();
  EXPECT_EQ(h_.radio_cycles, 2);
  // The fifth delay is 30 s, not 32 s: the backoff stops doubling at 30 s, as the 2, 4, 8, 16, 30,
  // 30 sequence in the next test also shows.
  EXPECT_EQ(h_.record().last_error, notice(kUnreachable, 30, 5));

  // The first failure after the cooldown opens the next window with its first restart.
  h_.advance(30s);
  ASSERT_TRUE(h_.wait_line("ble_radio_recovery phase=completed", 3));
  EXPECT_EQ(h_.radio_cycles, 3);
  EXPECT_EQ(h_.lines("ble_radio_recovery phase=window_reopened"),
            Lines{"ble_radio_recovery phase=window_reopened window=2 cooldown_ms=60000"});
  // The consecutive count has reached 6, and the new window starts its own cycle count at 1.
  EXPECT_EQ(h_.lines("ble_radio_recovery phase=requested").back(),
            "ble_radio_recovery phase=requested consecutive_failures=6 window=2 cycle=1 max_cycles=2");
}

// Out-of-memory failures of the first open are handled as stack exhaustion. The worker keeps
// retrying with backoff, logs a decision per failure and never cycles the radio.
TEST_F(BleWorkerTest, StackExhaustionLogsTheDecisionAndNeverRestartsTheRadio) {
  ASSERT_TRUE(h_.sim().add_rule(OpRule::failing("BluetoothLEDevice.FromBluetoothAddressAsync",
                                                SimFailure::hresult_code(winport::kENotEnoughMemory))));
  ASSERT_FALSE(h_.connect());
  // The delays show the doubling cap: 16 s is followed by 30 s twice.
  const std::chrono::seconds delays[] = {2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    h_.advance(delays[i]);
    wait_scheduled(i + 2);
    // After scheduled line i+2 there are i+1 decision lines, so the decisions are written from the
    // second failure on.
    ASSERT_TRUE(h_.wait_line("ble_recovery_decision", i + 1));
  }
  EXPECT_EQ(h_.radio_cycles, 0);
  EXPECT_TRUE(h_.lines("ble_radio_recovery").empty());
  // Index 3 is the fourth decision, belonging to failure 5, which matches consecutive_failures=5
  // in the line.
  EXPECT_EQ(h_.lines("ble_recovery_decision")[3],
            "ble_recovery_decision action=skip_recovery reason=stack_exhausted_proven_ineffective "
            "error_code=windows_resource_exhausted consecutive_failures=5 radio_cycle=skipped pnp_restart=skipped");
  // Instead of a reconnect notice, the record shows a steady-retry text.
  EXPECT_EQ(h_.record().last_error, "蓝牙链路暂时不可用，正在持续重试…");
}

// Battery messages are stamped with a connection epoch. Only the current epoch, in a phase that
// shows battery, changes the record.
TEST_F(BleWorkerTest, BatteryReadingsOfTheCurrentConnectionAreStoredAndOthersIgnored) {
  ASSERT_TRUE(h_.sim().set_battery("rc1", 87));
  h_.connect_ready();
  ASSERT_TRUE(eventually([&] { return h_.record().battery_present; }));
  EXPECT_EQ(h_.record().battery_level, 87);

  // The epoch stamped by the last connect. Messages carrying it count as current.
  const std::uint64_t current = epoch();
  struct Case {
    const char* name;
    BatteryLevelMessage message;
    bool present;
    std::uint8_t level;
    bool ignored;
  };
  // A level above 100 is stored as 101 but marked not present. The stale case then expects exactly
  // those values, since it is ignored and leaves the previous case's state.
  const Case cases[] = {
      {"current", {current, true, 40}, true, 40, false},
      {"no level", {current, false, 0}, false, 0, false},
      {"above 100", {current, true, 101}, false, 101, false},
      {"stale", {current - 1, true, 5}, false, 101, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the log first lets wait_line match only the line of this case.
    h_.log.take();
    ASSERT_TRUE(h_.send(c.message));
    if (c.ignored) {
      ASSERT_TRUE(h_.wait_line("remote_battery phase=apply result=ignored reason=stale_connection"));
    } else {
      ASSERT_TRUE(eventually([&] { return h_.record().battery_level == c.level; }));
    }
    EXPECT_EQ(h_.record().battery_present, c.present);
    EXPECT_EQ(h_.record().battery_level, c.level);
  }
  // After the last applied reading was marked not present, the worker's snapshot shows no battery
  // level.
  EXPECT_FALSE(h_.worker->snapshot().battery_level);

  // Outside a connected phase a reading of the right epoch is ignored too (the disconnect's
  // teardown counted the epoch up once).
  ASSERT_TRUE(h_.disconnect());
  h_.log.take();
  // current + 1 is the epoch after the disconnect's teardown, so only the idle phase makes this
  // reading ignored.
  ASSERT_TRUE(h_.send(BatteryLevelMessage{current + 1, true, 50}));
  ASSERT_TRUE(h_.wait_line("remote_battery phase=apply result=ignored"));
  EXPECT_FALSE(h_.record().battery_present);
}

// A user disconnect tears down the session, forgets the remote and clears the error. Later
// messages of the old epoch must not revive anything.
TEST_F(BleWorkerTest, DisconnectTearsDownAndLeavesTheLinkIdle) {
  h_.connect_ready();
  const std::uint64_t old = epoch();
  auto reply = h_.disconnect();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phase, ConnectionPhase::idle);
  EXPECT_EQ(reply->remote_model, RemoteModel::unknown);
  EXPECT_FALSE(reply->last_error);
  // The reply is the same record the worker publishes.
  EXPECT_EQ(*reply, h_.record());
  expect_nothing_open(h_.sim());

  // What the old session still sends is stale.
  ASSERT_TRUE(h_.send(ConnectionStatusMessage{old, kConnectionStatusDisconnected}));
  ASSERT_TRUE(h_.send(LinkFaultMessage{old, "读取 GATT 通知失败：x"}));
  // 60 s is longer than any first reconnect delay, so a reconnect wrongly armed by the stale
  // messages would have run.
  h_.advance(60s);
  h_.sync();
  EXPECT_EQ(h_.phase(), ConnectionPhase::idle);
  EXPECT_TRUE(h_.lines("ble_reconnect").empty());
}

// A link fault of the current epoch is handled like a lost link. Its own text goes into the
// notice, and the 2 s reconnect recovers.
TEST_F(BleWorkerTest, ALinkFaultReconnectsWithItsMessage) {
  h_.connect_ready();
  ASSERT_TRUE(h_.send(LinkFaultMessage{epoch(), "读取 GATT 通知失败：设备未连接。 (0x8007048F)"}));
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::reconnecting));
  EXPECT_EQ(h_.record().last_error, notice("读取 GATT 通知失败：设备未连接。 (0x8007048F)", 2, 1));
  h_.advance(2s);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
}

// The restore answers at once with a reconnecting image. The connect follows without a backoff
// wait, as attempt 0 marked reconnecting.
TEST_F(BleWorkerTest, RestoreSavedReconnectsToTheSavedRemoteAtOnce) {
  const auto image = h_.restore_saved();
  EXPECT_EQ(image.phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(image.last_error, "正在恢复上次选择的小米语音遥控器");
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(h_.lines("ble_connect phase=requested"), Lines{"ble_connect phase=requested reconnecting=true attempt=0"});
}

// With this profile the remote's reply leads the core to refuse an 8000 Hz rate. The link then
// fails like any other connection error.
TEST_F(BleWorkerTest, ACapabilityReplyTheCoreRefusesFailsTheLinkAndReconnects) {
  winport::RemoteVoiceProfile eight_khz;
  eight_khz.codecs = 0x01;
  h_.sim().set_voice_profile("rc1", eight_khz);
  ASSERT_TRUE(h_.connect());
  // The scheduled line comes before the record takes the reconnecting phase and its text.
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::reconnecting));
  const std::string text = core::atvv_event_error_text(core::AtvvError::unsupported_rate(8000));
  EXPECT_EQ(h_.record().last_error, notice(text, 2, 1));
  expect_nothing_open(h_.sim());
}

// Another remote's claim on the microphone makes this worker's voice start be rejected. The worker
// is queued as a waiter and its link stays ready.
TEST_F(BleWorkerTest, MicrophoneGateRefusesAStartWhileAnotherRemoteOwnsTheMicrophone) {
  h_.connect_ready();
  const OsThreadId self = worker_id();
  // Any id other than the worker's own stands for the other remote. self + 1 is only used because
  // it differs.
  const OsThreadId other = self + 1;
  ASSERT_TRUE(microphone_ownership().claim(other));

  h_.sim().press_voice("rc1", winport::VoiceSource::silence());
  ASSERT_TRUE(h_.wait_line("multi_remote action=voice_start"));
  EXPECT_EQ(h_.lines("multi_remote"),
            Lines{"multi_remote action=voice_start result=rejected reason=another_remote_owns_microphone "
                  "release_required=true"});
  EXPECT_EQ(h_.record().last_error, "另一只遥控器正在录音；请先松开语音键再试");
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
  // The rejected worker waits for the microphone, and release_required=true in the log says it
  // must see its own release first.
  EXPECT_EQ(microphone_ownership().waiters(), std::set<OsThreadId>{self});

  // Its own audio stop takes it out of the waiters; the owner stays.
  ASSERT_TRUE(h_.send(ControlNotificationMessage{epoch(), {0x00}}));
  // Removal from the waiters happens on the worker thread, hence the wait.
  ASSERT_TRUE(eventually([] { return microphone_ownership().waiters().empty(); }));
  EXPECT_EQ(microphone_ownership().owner(), other);
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
}

// The same capability bytes are sent twice, and only the epoch differs. The stale copy must leave
// the link waiting, and the current one makes it ready.
TEST_F(BleWorkerTest, StaleControlNotificationsChangeNothing) {
  winport::RemoteVoiceProfile silent;
  silent.answers_capabilities = false;
  h_.sim().set_voice_profile("rc1", silent);
  ASSERT_TRUE(h_.connect());
  const std::vector<std::uint8_t> caps = {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x78, 0x00, 0x00};
  // One below the current epoch counts as stale.
  ASSERT_TRUE(h_.send(ControlNotificationMessage{epoch() - 1, caps}));
  h_.sync();
  EXPECT_EQ(h_.phase(), ConnectionPhase::awaiting_capabilities);
  ASSERT_TRUE(h_.send(ControlNotificationMessage{epoch(), caps}));
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
}

// --- sleep and wake -------------------------------------------------------------------------

TEST_F(BleWorkerTest, SleepReleasesTheRemoteAndWakeReconnectsAtOnce) {
  // Sleep closes everything but keeps the remote's name and model, so the wake can reconnect to
  // it.
  h_.connect_ready();
  h_.world.world->suspend();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::suspended));
  auto r = h_.record();
  EXPECT_EQ(r.last_error, "Windows 已进入睡眠，小米语音遥控器资源已释放");
  EXPECT_EQ(r.remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_EQ(r.remote_model, RemoteModel::rc001);
  // Capabilities are dropped with the session, since the next connect must exchange them again.
  EXPECT_FALSE(r.capabilities);
  EXPECT_EQ(h_.lines("resource_probe reason=system_suspend action=entering_sleep").size(), 1u);
  expect_nothing_open(h_.sim());

  // Asleep: no reconnect however long, and a wake request is ignored.
  ASSERT_TRUE(h_.send(WakeReconnectMessage{}));
  h_.advance(120s);
  h_.sync();
  EXPECT_EQ(h_.phase(), ConnectionPhase::suspended);
  // No wake_reconnect line at all: the wake message was dropped while suspended, not deferred.
  EXPECT_TRUE(h_.lines("wake_reconnect").empty());

  // Both resume broadcasts arrive; the first reconnects, the second only logs.
  h_.world.world->resume();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  // Waiting for the second broadcast's line ensures both resume messages were handled before
  // counting.
  ASSERT_TRUE(h_.wait_line("resource_probe reason=system_resume tracked_suspend=false"));
  EXPECT_EQ(h_.lines("resource_probe reason=system_resume tracked_suspend=true").size(), 1u);
  EXPECT_EQ(h_.lines("resource_probe reason=system_resume tracked_suspend=false").size(), 1u);
  // The wake's connect runs at once as attempt 0 of the chain.
  EXPECT_EQ(h_.lines("ble_connect phase=requested").back(), "ble_connect phase=requested reconnecting=true attempt=0");
}

// A disconnect during sleep forgets the remote, so the later resume has nothing to reconnect and
// goes idle.
TEST_F(BleWorkerTest, ResumeAfterTheUserDisconnectedDuringSleepLeavesTheLinkIdle) {
  h_.connect_ready();
  h_.world.world->suspend();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::suspended));
  ASSERT_TRUE(h_.disconnect());
  ASSERT_TRUE(h_.send(SystemSuspendMessage{}));  // the disconnect ended the sleep state; sleep again
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::suspended));
  ASSERT_TRUE(h_.send(SystemResumeMessage{}));
  // The resume returns to idle without a reconnecting phase in between.
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::idle));
  EXPECT_EQ(h_.record().remote_model, RemoteModel::unknown);
  EXPECT_FALSE(h_.record().last_error);
  h_.sync();
  // sync() makes sure no reconnect armed by the resume is still queued before checking for it.
  EXPECT_TRUE(h_.lines("ble_connect phase=requested reconnecting=true").empty());
}

// The sleep and wake handlers on a worker state of the test's own, to read what they leave
// before any reconnect runs.
TEST(SleepWakeHandlers, SuspendKeepsTheRemoteAndResumeArmsTheReconnectOnce) {
  // The registries and log state are process-wide, so they are reset before and after this test.
  reset_link_state_for_tests();
  LinkLogCaptureForTests log;
  quelto::testing::ManualWorld world(test_support::kRc001Scenario);
  auto channel = base::unbounded_channel<WorkerMessage>(world.clock);
  auto session = std::make_shared<ConnectionSession>();
  BleWorkerEnv env;
  env.world = world.world.get();
  env.clock = &world.clock;
  env.radio_cycle = [] { return base::Expected<void, std::string>(); };
  // The worker is built without its thread. The test calls the handlers directly and reads the
  // state between the calls.
  BleWorker w(channel.sender, session, BleWorkerHandles{}, env);
  // A target is set here as a connected worker would hold it.
  w.target = "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56";
  {
    std::lock_guard lock(session->mutex);
    session->record.phase = ConnectionPhase::ready;
    session->record.remote_name = "Xiaomi Bluetooth Remote 2";
    session->record.remote_model = RemoteModel::rc001;
    session->record.battery_present = true;
  }
  // Both deadlines are armed so that the suspend's clearing of them can be seen.
  w.capability_deadline = world.clock.now();
  w.reconnect.deadline = world.clock.now();

  handle_system_suspend(w);
  EXPECT_TRUE(w.suspended);
  EXPECT_FALSE(w.capability_deadline);
  EXPECT_FALSE(w.reconnect.deadline);
  auto r = session->image();
  EXPECT_EQ(r.phase, ConnectionPhase::suspended);
  EXPECT_EQ(r.last_error, "Windows 已进入睡眠，小米语音遥控器资源已释放");
  EXPECT_EQ(r.remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_EQ(r.remote_model, RemoteModel::rc001);
  EXPECT_FALSE(r.battery_present);
  // The suspend's teardown counted the epoch up from 0, so messages of the pre-sleep session
  // become stale.
  EXPECT_EQ(w.link.epoch, 1u);

  // A dirty backoff and recovery state, plus 5 s on the clock, let the resume's reset and its
  // immediate deadline be seen.
  world.clock.advance(5s);
  w.reconnect.backoff.attempt = 3;
  w.reconnect.recovery.state = 2;
  handle_system_resume(w);
  EXPECT_FALSE(w.suspended);
  // The reconnect is due at the resume's own instant, with no backoff delay.
  EXPECT_EQ(w.reconnect.deadline, world.clock.now());
  EXPECT_EQ(w.reconnect.backoff.attempt, 0u);
  EXPECT_EQ(w.reconnect.recovery.state, 0u);
  r = session->image();
  EXPECT_EQ(r.phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(r.last_error, "Windows 已恢复，正在重新连接小米语音遥控器");
  EXPECT_EQ(r.remote_model, RemoteModel::rc001);

  // The second broadcast of the same wake only writes its checkpoint line.
  log.take();
  handle_system_resume(w);
  // The second resume finds nothing to do: the record is unchanged.
  EXPECT_EQ(session->image(), r);
  const auto lines = test_support::lines_starting(log.take(), "resource_probe");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("resource_probe reason=system_resume tracked_suspend=false "));
  // The worker and its session die at the end of the scope. The reset keeps their registry entries
  // from reaching the next test.
  reset_link_state_for_tests();
}

// A restore while asleep only records the intent. The connect waits for the resume, however long
// the sleep lasts.
TEST_F(BleWorkerTest, RestoreWhileAsleepWaitsForTheWake) {
  ASSERT_TRUE(h_.send(SystemSuspendMessage{}));
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::suspended));
  const auto image = h_.restore_saved();
  EXPECT_EQ(image.phase, ConnectionPhase::suspended);
  EXPECT_EQ(image.last_error, "Windows 当前处于睡眠状态，恢复后将重新连接小米语音遥控器");
  h_.advance(60s);
  h_.sync();
  // There is no connect line at all during the 60 s of sleep.
  EXPECT_TRUE(h_.lines("ble_connect").empty());
  ASSERT_TRUE(h_.send(SystemResumeMessage{}));
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
}

// Decision: a reconnect that falls due while suspended is skipped and not re-armed; the
// resume arms it again.
TEST_F(BleWorkerTest, AReconnectDueWhileSuspendedIsSkippedUntilTheResume) {
  // A cleanup failing at sleep schedules a reconnect. When it falls due while suspended it is
  // skipped once, and only the resume arms it again.
  h_.connect_ready();
  // The service will not close: the teardown at sleep fails and schedules a reconnect.
  ASSERT_TRUE(h_.sim().add_rule(OpRule::failing("GattDeviceService.Close", SimFailure::hresult_code(winport::kEFail))));
  h_.world.world->suspend();
  // The scheduled line is written before the record takes the reconnecting phase, so both are
  // waited for.
  ASSERT_TRUE(h_.wait_line("ble_reconnect phase=scheduled"));
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::reconnecting));
  EXPECT_TRUE(h_.record().last_error->starts_with("BLE cleanup failed: 关闭 GATT service："));
  EXPECT_TRUE(h_.record().last_error->ends_with("；旧会话清理失败，将继续重试并再次清理；将在 2 秒后进行第 1 次重连"));
  // The connect count is taken here so the long sleep below can be shown to add none.
  const auto connects = h_.lines("ble_connect phase=requested").size();

  h_.advance(2s);
  // The 2 s reconnect came due while suspended and was logged as skipped instead of run.
  ASSERT_TRUE(h_.wait_line("ble_reconnect phase=skipped"));
  EXPECT_EQ(h_.lines("ble_reconnect phase=skipped"),
            Lines{"ble_reconnect phase=skipped reason=system_suspended attempt=1"});
  // Not re-armed: nothing more, however long the sleep.
  h_.advance(300s);
  // 300 s more produce neither another skip nor a connect, so the skip did not re-arm the
  // deadline.
  h_.sync();
  EXPECT_EQ(h_.lines("ble_reconnect phase=skipped").size(), 1u);
  EXPECT_EQ(h_.lines("ble_connect phase=requested").size(), connects);

  h_.sim().clear_rules();
  h_.world.world->resume();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  // The old session was closed before the new one opened.
  EXPECT_EQ(h_.sim().observe("rc1")->open_devices, 1u);
  EXPECT_EQ(h_.sim().observe("rc1")->open_services, 1u);
}

// --- clean-up failures --------------------------------------------------------------------------

TEST_F(BleWorkerTest, AFailedCleanupIsRetriedByTheNextAttempt) {
  // limit(1) makes only the next device close fail. The retried cleanup of the next attempt then
  // succeeds.
  h_.connect_ready();
  ASSERT_TRUE(h_.sim().add_rule(
      OpRule::failing("BluetoothLEDevice.Close", SimFailure::hresult_code(winport::kEFail)).limit(1)));
  // The drop's teardown meets the failing close and still schedules attempt 1, with a
  // cleanup-failure text.
  h_.sim().drop_link("rc1", true);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::reconnecting));
  const auto text = *h_.record().last_error;
  EXPECT_TRUE(text.starts_with("BLE cleanup failed: 关闭蓝牙设备：")) << text;
  EXPECT_TRUE(text.ends_with("；旧会话清理失败，将继续重试并再次清理；将在 2 秒后进行第 1 次重连")) << text;

  h_.advance(2s);
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  // Exactly one cleanup was marked as a retry, done by the 2 s attempt before it connected.
  EXPECT_EQ(h_.lines("ble_session_cleanup phase=requested retrying=true").size(), 1u);
}

// Without a limit every device close fails. The disconnect has no target to reconnect to, so the
// link ends in failed.
TEST_F(BleWorkerTest, AFailedCleanupWithoutTargetFailsTheLink) {
  h_.connect_ready();
  ASSERT_TRUE(h_.sim().add_rule(OpRule::failing("BluetoothLEDevice.Close", SimFailure::hresult_code(winport::kEFail))));
  auto reply = h_.disconnect();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), model::PlatformErrorKind::ble_cleanup_failed);
  EXPECT_EQ(h_.phase(), ConnectionPhase::failed);
  EXPECT_EQ(h_.record().last_error, reply.error().display_text());
  EXPECT_EQ(h_.record().remote_model, RemoteModel::unknown);

  // The session stays for the next teardown, which cleans it once the close works.
  h_.sim().clear_rules();
  // With the rules cleared, a second disconnect cleans the kept session and the link goes idle
  // with nothing open.
  ASSERT_TRUE(h_.disconnect());
  EXPECT_EQ(h_.phase(), ConnectionPhase::idle);
  expect_nothing_open(h_.sim());
}

}  // namespace
}  // namespace quelto::windows
