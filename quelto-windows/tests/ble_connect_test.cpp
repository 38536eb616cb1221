/*
 * Tests the staged BLE connect: the log lines of each stage, the session record and GattSession
 * slot it leaves, the rollback after a failing stage, the model gate, and ATVV command writes on a
 * live session. LinkHarness::connect runs the whole sequence against the simulated Windows BLE
 * stack. Tests arrange failures beforehand with OpRule rules, changed GATT databases or scenario
 * JSON. They then compare log lines, sim observations such as open handles and CCCD values, and
 * messages on the worker channel. Two parameterized suites cover one failure per stage and each
 * way a model is found. AtvvLinkTest connects once and checks the bytes and write options of the
 * mic commands.
 */
#include "quelto-windows/ble/ble_connect.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "quelto-windows/ble/atvv_link.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/tests/ble_link_test_support.h"
#include "winport/remote_gatt.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::RemoteModel;
using test_support::expect_nothing_open;
using test_support::lines_starting;
using test_support::LinkHarness;
using winport::OpRule;
using winport::SimFailure;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The capabilities request that ends a successful connect, compared with both the sim's write
// record and the packet trace.
const Bytes kGetCaps = {0x0A, 0x01, 0x00, 0x00, 0x03, 0x03};

// elapsed_ms is always 0 in these expected lines because the manual clock only moves when a test
// advances it.
std::string stage_requested(std::string_view stage, bool reconnecting = false, int attempt = 0) {
  return std::string("ble_connect_stage phase=requested reconnecting=") + (reconnecting ? "true" : "false") +
         " attempt=" + std::to_string(attempt) + " stage=" + std::string(stage);
}

std::string stage_passed(std::string_view stage, bool reconnecting = false, int attempt = 0) {
  return std::string("ble_connect_stage phase=completed terminal_result=passed reconnecting=") +
         (reconnecting ? "true" : "false") + " attempt=" + std::to_string(attempt) + " stage=" + std::string(stage) +
         " error_domain=none error_code=none retryable=false elapsed_ms=0";
}

// Every stage failure here is in the bluetooth domain and retryable, so only the stage, code,
// reconnect flag and attempt vary.
std::string stage_failed(std::string_view stage, std::string_view code, bool reconnecting, int attempt) {
  return std::string("ble_connect_stage phase=completed terminal_result=failed reconnecting=") +
         (reconnecting ? "true" : "false") + " attempt=" + std::to_string(attempt) + " stage=" + std::string(stage) +
         " error_domain=bluetooth error_code=" + std::string(code) + " retryable=true elapsed_ms=0";
}

// Ten stages in a fixed order, each with a requested and a passed line. The conn_params line falls
// right after device_from_address, and the final line names awaiting_capabilities as the next
// phase.
TEST(BleConnect, ConnectsStageByStageAndLeavesTheLinkAwaitingCapabilities) {
  LinkHarness h;
  const auto start = h.world.clock.now();
  auto r = h.connect(false, 0);
  ASSERT_TRUE(r) << r.error().display_text();

  const Lines stages = {"device_from_address",     "device_properties",    "service_discovery",
                        "characteristic_transmit", "characteristic_audio", "characteristic_control",
                        "subscribe_audio",         "subscribe_control",    "connection_status_handler",
                        "capabilities_request"};
  Lines expected = {"ble_connect phase=requested reconnecting=false attempt=0"};
  for (const auto& s : stages) {
    expected.push_back(stage_requested(s));
    expected.push_back(stage_passed(s));
    if (s == "device_from_address") expected.push_back("conn_params result=ok mode=throughput_optimized");
  }
  expected.push_back(
      "ble_connect phase=completed terminal_result=passed reconnecting=false attempt=0 "
      "next_phase=awaiting_capabilities elapsed_ms=0");
  Lines connect_lines;
  // Only connect and conn_params lines are compared, so battery and other log lines cannot upset
  // the sequence.
  for (const auto& l : h.lines()) {
    if (l.starts_with("ble_connect") || l.starts_with("conn_params")) connect_lines.push_back(l);
  }
  EXPECT_EQ(connect_lines, expected);

  // The record image, the slot, the epoch stamp and the deadline.
  EXPECT_EQ(h.epoch, 1u);
  EXPECT_EQ(r->phase, ConnectionPhase::awaiting_capabilities);
  EXPECT_EQ(r->remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_EQ(r->remote_model, RemoteModel::rc001);
  EXPECT_EQ(r->connection_generation, 1u);
  EXPECT_EQ(r->reconnect_attempt, 0u);
  EXPECT_FALSE(r->capabilities);
  EXPECT_FALSE(r->last_error);
  EXPECT_EQ(h.session.image(), *r);
  ASSERT_TRUE(h.capability_deadline);
  // The capability deadline is 10 s after the connect began, measured on the manual clock.
  EXPECT_EQ(*h.capability_deadline, start + 10s);
  ASSERT_TRUE(h.slot);
  EXPECT_EQ(h.slot->model, RemoteModel::rc001);
  EXPECT_EQ(h.slot->remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_FALSE(h.slot->mic_open || h.slot->cleanup_retrying || h.slot->cleanup_completed);
  EXPECT_TRUE(h.slot->connection_request);
  // A stop sender in the slot means the battery reader was started as part of the connect.
  EXPECT_TRUE(h.slot->battery_stop);

  // The published phase and the model registry entry of this thread.
  const auto phases = phase_registry_snapshot();
  // Exactly one entry in each registry, so the connect published its phase and model once.
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases.begin()->second, ConnectionPhase::awaiting_capabilities);
  const auto models = remote_model_registry_snapshot();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models.begin()->second, RemoteModel::rc001);

  // GET_CAPS went out once, without response, traced as "T"; the remote's reply comes
  // back as a control notification stamped with the new epoch.
  EXPECT_EQ(h.sim().writes("rc1", winport::kAtvvTransmitUuid),
            (std::vector<winport::GattWriteRecord>{{kGetCaps, false}}));
  // Settling lets the simulated remote's reply to the request arrive as a control notification.
  ASSERT_TRUE(h.world.settle());
  auto packets = h.packets.take();
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[0], (GattPacket{"T", kGetCaps}));
  EXPECT_EQ(packets[1].direction, "C");
  EXPECT_EQ(packets[1].bytes.front(), 0x0B);
  auto o = h.sim().observe("rc1");
  // Each count is exactly one, so no stage opened a handle or registered a handler twice.
  EXPECT_EQ(o->open_devices, 1u);
  EXPECT_EQ(o->open_services, 1u);
  EXPECT_EQ(o->open_requests, 1u);
  EXPECT_EQ(o->connection_status_handlers, 1u);
  EXPECT_EQ(o->value_changed_handlers[winport::kAtvvAudioUuid], 1u);
  EXPECT_EQ(o->value_changed_handlers[winport::kAtvvControlUuid], 1u);
  EXPECT_EQ(o->cccd[winport::kAtvvAudioUuid], 1);
  EXPECT_EQ(o->cccd[winport::kAtvvControlUuid], 1);

  auto messages = h.take_messages();
  // The same reply reaches the worker channel stamped with epoch 1, with the bytes the trace
  // shows.
  auto controls = h.take<ControlNotificationMessage>(messages);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].epoch, 1u);
  EXPECT_EQ(controls[0].bytes, packets[1].bytes);
}

// One injected failure per stage (and the variants of the GATT database that make a stage
// fail): the exact error, its stage lines, the rollback, and nothing left behind.
struct StageFailureCase {
  const char* name;
  std::function<void(winport::BleSim&)> arrange;
  std::string stage;
  std::string error;  // display text
  std::string code;
  std::string raw;              // failure_detail raw_error
  std::string partial_cleanup;  // the ble_partial_cleanup line; empty: none
  bool rollback = false;        // the subscription rollback line
  // Most failures leave the record in discovering; the two earliest stages leave it in
  // reconnecting, as their rows set.
  ConnectionPhase phase_after = ConnectionPhase::discovering;
};

// Wraps add_rule so a rejected rule fails the test inside the arrange callback.
void rule(winport::BleSim& sim, OpRule r) { ASSERT_TRUE(sim.add_rule(std::move(r))); }

// Starts from default database options, applies the change, and installs the resulting database on
// "rc1".
void database(winport::BleSim& sim, const std::function<void(winport::VoiceDatabaseOptions&)>& change) {
  winport::VoiceDatabaseOptions options;
  change(options);
  ASSERT_TRUE(sim.set_database("rc1", winport::voice_remote_database(options)));
}

// The cleanup line says "ok" only with zero failures. For example partial(5, 2) gives
// result=partial attempted=5 failures=2.
std::string partial(int attempted, int failures = 0) {
  return std::string("ble_partial_cleanup result=") + (failures == 0 ? "ok" : "partial") +
         " attempted=" + std::to_string(attempted) + " failures=" + std::to_string(failures) +
         " reason=connect_stage_failed retryable=true";
}

// attempted grows with the stage reached (2 at device_properties up to 7 at
// connection_status_handler). The first stage opens nothing and so has no cleanup line, and the
// capability write is cleaned by a full session cleanup instead.
std::vector<StageFailureCase> stage_failure_cases() {
  const std::string gatt = "Xiaomi voice remote GATT operation failed: ";
  return {
      {"device_from_address_aborted",
       [](auto& sim) {
         rule(sim, OpRule::failing("BluetoothLEDevice.FromBluetoothAddressAsync",
                                   SimFailure::hresult_code(winport::kEAbort)));
       },
       "device_from_address", "Windows API failed: Operation aborted (0x80004004)", "winrt_operation_aborted",
       "Operation aborted (0x80004004)", "", false, ConnectionPhase::reconnecting},
      {"device_properties_out_of_memory",
       [](auto& sim) {
         rule(sim, OpRule::failing("BluetoothLEDevice.Name", SimFailure::hresult_code(winport::kENotEnoughMemory)));
       },
       "device_properties",
       "Windows API failed: Not enough memory resources are available to process this command. (0x80070008)",
       "windows_resource_exhausted", "Not enough memory resources are available to process this command. (0x80070008)",
       partial(2), false, ConnectionPhase::reconnecting},
      {"service_status",
       [](auto& sim) {
         rule(sim, OpRule::failing("BluetoothLEDevice.GetGattServicesForUuidAsync",
                                   SimFailure::gatt(winport::GattCommunicationStatus::access_denied)));
       },
       "service_discovery", gatt + "发现 ATVV 服务返回状态 3", "gatt_status_failed", gatt + "发现 ATVV 服务返回状态 3",
       partial(2)},
      {"two_services", [](auto& sim) { database(sim, [](auto& o) { o.voice_services = 2; }); }, "service_discovery",
       "Xiaomi voice remote GATT service is missing", "service_missing", "Xiaomi voice remote GATT service is missing",
       partial(2)},
      {"no_service", [](auto& sim) { database(sim, [](auto& o) { o.voice_services = 0; }); }, "service_discovery",
       "Xiaomi voice remote GATT service is missing", "service_missing", "Xiaomi voice remote GATT service is missing",
       partial(2)},
      {"transmit_status",
       [](auto& sim) {
         // With limit(1) only the first characteristic lookup fails, which is the transmit one.
         rule(sim, OpRule::failing("GattDeviceService.GetCharacteristicsForUuidAsync",
                                   SimFailure::gatt(winport::GattCommunicationStatus::unreachable))
                       .limit(1));
       },
       "characteristic_transmit", gatt + "发现 ATVV 特征返回状态 1", "gatt_status_failed",
       gatt + "发现 ATVV 特征返回状态 1", partial(3)},
      {"audio_twice",
       [](auto& sim) { database(sim, [](auto& o) { o.duplicated_characteristic = winport::kAtvvAudioUuid; }); },
       "characteristic_audio", "Xiaomi voice remote GATT characteristic audio is missing", "characteristic_missing",
       "Xiaomi voice remote GATT characteristic audio is missing", partial(3)},
      {"control_twice",
       [](auto& sim) { database(sim, [](auto& o) { o.duplicated_characteristic = winport::kAtvvControlUuid; }); },
       "characteristic_control", "Xiaomi voice remote GATT characteristic control is missing", "characteristic_missing",
       "Xiaomi voice remote GATT characteristic control is missing", partial(4)},
      {"audio_registration",
       [](auto& sim) {
         // limit(1) fails only the first ValueChanged registration, the audio one, so the failure
         // lands in subscribe_audio.
         rule(sim, OpRule::failing("GattCharacteristic.ValueChanged.add", SimFailure::hresult_code(winport::kEFail))
                       .limit(1));
       },
       "subscribe_audio", "Windows API failed: Unspecified error (0x80004005)", "windows_api_failed",
       "Unspecified error (0x80004005)", partial(5)},
      {"remote_out_of_range", [](auto& sim) { ASSERT_TRUE(sim.set_in_range("rc1", false)); }, "subscribe_audio",
       gatt + "订阅 GATT 通知返回状态 1", "gatt_status_failed", gatt + "订阅 GATT 通知返回状态 1", partial(5, 2), true},
      {"control_without_notify", [](auto& sim) { database(sim, [](auto& o) { o.control_properties = 0; }); },
       "subscribe_control", gatt + "特征不支持 Notify 或 Indicate", "gatt_status_failed",
       gatt + "特征不支持 Notify 或 Indicate", partial(6), true},
      {"status_registration",
       [](auto& sim) {
         rule(sim, OpRule::failing("BluetoothLEDevice.ConnectionStatusChanged.add",
                                   SimFailure::hresult_code(winport::kEAccessDenied)));
       },
       "connection_status_handler", "Windows API failed: Access is denied. (0x80070005)", "windows_api_failed",
       "Access is denied. (0x80070005)", partial(7)},
      {"capability_write",
       [](auto& sim) {
         rule(sim, OpRule::failing("GattCharacteristic.WriteValueWithOptionAsync",
                                   SimFailure::gatt(winport::GattCommunicationStatus::protocol_error)));
       },
       "capabilities_request", gatt + "写入 ATVV 控制命令返回状态 2", "gatt_status_failed",
       gatt + "写入 ATVV 控制命令返回状态 2", ""},
  };
}

class BleConnectStageFailure : public ::testing::TestWithParam<StageFailureCase> {};

// Each case runs as reconnect attempt 3 and checks the error text and code, the failing stage's
// two lines, that no later stage started, the cleanup lines, and the state left afterwards.
TEST_P(BleConnectStageFailure, GivesItsErrorAndLeavesNothingBehind) {
  const auto& c = GetParam();
  LinkHarness h;
  // A reconnect attempt: the record keeps the remote it had until the model is confirmed.
  {
    // The record is shared with the connect code, so it is changed under the session mutex.
    std::lock_guard lock(h.session.mutex);
    h.session.record.remote_name = "Xiaomi Bluetooth Remote 2";
    h.session.record.remote_model = RemoteModel::rc001;
  }
  c.arrange(h.sim());
  auto r = h.connect(true, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), c.error);
  EXPECT_EQ(classify_platform_error(r.error()), c.code);

  const Lines lines = h.lines();
  const Lines failed = {stage_failed(c.stage, c.code, true, 3),
                        "ble_connect_stage phase=failure_detail stage=" + c.stage + " attempt=3 raw_error=" + c.raw};
  // The failure_detail line must come right after the stage's failed line.
  auto at = std::find(lines.begin(), lines.end(), failed[0]);
  ASSERT_NE(at, lines.end()) << failed[0];
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), failed[1]);
  // No stage after the failing one ran.
  EXPECT_EQ(lines_starting(Lines(at, lines.end()), "ble_connect_stage phase=requested"), Lines{});
  EXPECT_EQ(lines_starting(lines, "ble_partial_cleanup"),
            c.partial_cleanup.empty() ? Lines{} : Lines{c.partial_cleanup});
  EXPECT_EQ(lines_starting(lines, "ble_subscription_rollback"),
            c.rollback ? Lines{"ble_subscription_rollback result=completed reason=subscription_setup_failed "
                               "retryable=true"}
                       : Lines{});
  // The overall failed line is always the last one logged.
  EXPECT_EQ(lines.back(),
            "ble_connect phase=completed terminal_result=failed reconnecting=true attempt=3 error_domain=bluetooth "
            "error_code=" +
                c.code + " retryable=true elapsed_ms=0");

  // Rolled back: no session, no deadline, no handler, nothing open, notifications off.
  EXPECT_FALSE(h.slot);
  EXPECT_FALSE(h.capability_deadline);
  ASSERT_TRUE(h.world.settle());
  expect_nothing_open(h.sim());
  const auto observed = h.sim().observe("rc1");
  // Every CCCD written during the attempt must be back to 0.
  for (const auto& [uuid, value] : observed->cccd) EXPECT_EQ(value, 0) << uuid.to_string();
  // No battery reading arrives, since the reader is only started on a committed session.
  EXPECT_EQ(h.take<BatteryLevelMessage>(h.take_messages()).size(), 0u);

  const auto record = h.session.image();
  EXPECT_EQ(record.phase, c.phase_after);
  EXPECT_EQ(record.remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_EQ(record.remote_model, RemoteModel::rc001);
  // The attempt number and connection_generation are left as the tests read them, and the
  // reconnect keeps the remote name and model.
  EXPECT_EQ(record.reconnect_attempt, 3u);
  EXPECT_EQ(record.connection_generation, 1u);
}

// Each instance is named after its case, so a failure names the stage scenario.
INSTANTIATE_TEST_SUITE_P(EachStage, BleConnectStageFailure, ::testing::ValuesIn(stage_failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The capability write fails after the session was committed. The slot is then released through a
// full session cleanup rather than a partial one, and the five closing lines show that order.
TEST(BleConnect, AFailedCapabilityRequestCleansUpTheCommittedSession) {
  LinkHarness h;
  ASSERT_TRUE(h.sim().add_rule(OpRule::failing("GattCharacteristic.WriteValueWithOptionAsync",
                                               SimFailure::gatt(winport::GattCommunicationStatus::unreachable))));
  ASSERT_FALSE(h.connect());
  const Lines lines = h.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{"ble_connect_stage phase=failure_detail stage=capabilities_request attempt=0 raw_error=Xiaomi "
                   "voice remote GATT operation failed: 写入 ATVV 控制命令返回状态 1",
                   "ble_session_cleanup phase=requested retrying=false service_closed=false device_closed=false",
                   "ble_session_cleanup phase=local_release terminal_result=passed failures=0",
                   "ble_session_cleanup phase=completed terminal_result=passed retrying=false",
                   "ble_connect phase=completed terminal_result=failed reconnecting=false attempt=0 "
                   "error_domain=bluetooth error_code=gatt_status_failed retryable=true elapsed_ms=0"}));
}

// An identifier with no address group fails before device_from_address, so no stage, cleanup or
// conn_params line appears.
TEST(BleConnect, ADeviceIdWithoutAnAddressFailsBeforeAnyStage) {
  LinkHarness h;
  auto r = h.connect(false, 0, "BluetoothLE#BluetoothLE-no-address");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "Windows API failed: paired Bluetooth LE device identifier has no peer address");
  EXPECT_EQ(lines_starting(h.lines(), "ble_"),
            (Lines{"ble_connect phase=requested reconnecting=false attempt=0",
                   "ble_connect phase=completed terminal_result=failed reconnecting=false attempt=0 "
                   "error_domain=bluetooth error_code=windows_api_failed retryable=true elapsed_ms=0"}));
  // A user connect starts from an empty record.
  const auto record = h.session.image();
  EXPECT_EQ(record.phase, ConnectionPhase::connecting);
  EXPECT_FALSE(record.remote_name);
  EXPECT_EQ(record.remote_model, RemoteModel::unknown);
}

// The address parses but the sim has no such device, so the first stage fails with nothing yet
// open and no partial cleanup line.
TEST(BleConnect, AnAddressWindowsDoesNotKnowFailsTheFirstStage) {
  LinkHarness h;
  auto r = h.connect(false, 0, "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-aa:bb:cc:dd:ee:ff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "Windows API failed: Element not found. (0x80070490)");
  EXPECT_EQ(lines_starting(h.lines(), "ble_partial_cleanup"), Lines{});
}

TEST(BleConnect, AFailedReleaseEndsTheConnectAtOnce) {
  LinkHarness h;
  // Replacing the release hook makes releasing the previous session fail before any stage runs.
  h.release = [] { return GattResult<void>(base::fail(model::PlatformError::ble_cleanup_failed("关闭蓝牙设备：x"))); };
  auto r = h.connect(true, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "BLE cleanup failed: 关闭蓝牙设备：x");
  EXPECT_EQ(h.lines(), Lines{"ble_connect phase=requested reconnecting=true attempt=2"});
  // The record equals a default-constructed one.
  EXPECT_EQ(h.session.image(), ConnectionSessionRecord{});
}

// A second connect first releases the first session, then stamps epoch 2. A dropped link then
// reports epoch 2 once, which shows that the first session's handlers were removed.
TEST(BleConnect, ReleasesTheOldSessionFirstAndStampsTheNewEpoch) {
  LinkHarness h;
  ASSERT_TRUE(h.connect());
  h.take_lines();
  auto r = h.connect(true, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(h.epoch, 2u);
  EXPECT_EQ(r->connection_generation, 2u);
  EXPECT_EQ(r->reconnect_attempt, 1u);
  const Lines lines = lines_starting(h.lines(), "ble_");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ble_connect phase=requested reconnecting=true attempt=1");
  EXPECT_EQ(lines[1], "ble_session_cleanup phase=requested retrying=false service_closed=false device_closed=false");
  ASSERT_TRUE(h.world.settle());
  auto o = h.sim().observe("rc1");
  EXPECT_EQ(o->open_devices, 1u);
  EXPECT_EQ(o->connection_status_handlers, 1u);
  EXPECT_EQ(o->value_changed_handlers[winport::kAtvvControlUuid], 1u);
  // Only the new session's handlers are left: a dropped link reports the new epoch.
  h.take_messages();
  ASSERT_TRUE(h.sim().drop_link("rc1", true));
  ASSERT_TRUE(h.world.settle());
  auto statuses = h.take<ConnectionStatusMessage>(h.take_messages());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].epoch, 2u);
  EXPECT_EQ(statuses[0].status, kConnectionStatusDisconnected);
}

TEST(BleConnect, TheFirstBatteryReadingCarriesTheEpoch) {
  LinkHarness h;
  ASSERT_TRUE(h.connect());
  // The reader's first reading is taken at once on its own thread.
  std::optional<BatteryLevelMessage> battery;
  // Skips other message kinds until the reader's first reading arrives from its own thread.
  while (!battery) {
    auto m = h.channel.receiver.recv();
    ASSERT_TRUE(m);
    if (auto* b = std::get_if<BatteryLevelMessage>(&*m)) battery = *b;
  }
  EXPECT_EQ(battery->epoch, 1u);
  EXPECT_TRUE(battery->level_present);
  EXPECT_EQ(battery->level, 87);
}

TEST(BleConnect, WithoutTheConnectionParameterApiTheLinkStillComesUp) {
  // This scenario lacks the connection parameter API. The failure is logged as unavailable, the
  // slot keeps no connection request, and the link still comes up.
  LinkHarness h(R"({"system": {"windowsVersion": "10.0.19045"},
                    "remotes": [{"key": "rc1", "name": "小米蓝牙遥控器2", "address": "e4:aa:ec:12:34:56"}]})");
  auto r = h.connect();
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_EQ(lines_starting(h.lines(), "conn_params"),
            Lines{"conn_params result=unavailable error_domain=bluetooth error_code=request_failed "
                  "reason=connection_parameter_api_failed retryable=true mode=throughput_optimized"});
  EXPECT_FALSE(h.slot->connection_request);
  EXPECT_EQ(r->remote_name, "小米蓝牙遥控器2");
}

// The model gate: only an RC001 passes, whichever way its model was found.
struct ModelCase {
  const char* name;
  std::string remote;                        // the scenario's remote member
  std::optional<std::string> model_in_line;  // none: the gate passes
  bool identity_line = false;
  std::optional<std::string> paired_name;  // what device enumeration shows, when not the LE name
};

class BleConnectModelGate : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BleConnectModelGate, AdmitsOnlyTheRc001) {
  const auto& c = GetParam();
  LinkHarness h(R"({"remotes": [)" + c.remote + "]}");
  // A paired name changes what device enumeration shows, separate from the name the remote itself
  // reports.
  if (c.paired_name) {
    ASSERT_TRUE(h.sim().set_paired_name("rc1", *c.paired_name));
  }
  auto r = h.connect();
  EXPECT_EQ(lines_starting(h.lines(), "remote_identity"),
            c.identity_line ? Lines{"remote_identity source=selected_paired_endpoint result=candidate "
                                    "services_required=true"}
                            : Lines{});
  // A passing case keeps the scenario's name and logs no remote_restore line.
  if (!c.model_in_line) {
    ASSERT_TRUE(r) << r.error().display_text();
    EXPECT_EQ(r->remote_model, RemoteModel::rc001);
    EXPECT_EQ(r->remote_name, "mi rc");
    EXPECT_EQ(lines_starting(h.lines(), "remote_restore"), Lines{});
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "ATVV protocol failed: 当前公测版仅支持小米 RC001；型号尚未确认时等待自动重连");
  EXPECT_EQ(lines_starting(h.lines(), "remote_restore"),
            Lines{"remote_restore phase=model_check result=failed model=" + *c.model_in_line});
  // Two requested stages mean the gate runs right after device_properties, before service
  // discovery.
  EXPECT_EQ(lines_starting(h.lines(), "ble_connect_stage phase=requested").size(), 2u);  // up to device_properties
  EXPECT_EQ(h.lines().back(),
            "ble_connect phase=completed terminal_result=failed reconnecting=false attempt=0 error_domain=bluetooth "
            "error_code=protocol_failed retryable=true elapsed_ms=0");
  EXPECT_EQ(h.session.image().phase, ConnectionPhase::connecting);
  // A rejected remote leaves no model registry entry and no open handle, and the record stays in
  // connecting.
  EXPECT_TRUE(remote_model_registry_snapshot().empty());
  ASSERT_TRUE(h.world.settle());
  expect_nothing_open(h.sim());
}

// Rows: two names that map to other models, a paired endpoint name that does (the only case with
// the remote_identity line), a null model number giving Unknown, a model number that passes, and
// an endpoint name that does not replace the remote's own name.
INSTANTIATE_TEST_SUITE_P(
    Models, BleConnectModelGate,
    ::testing::Values(
        ModelCase{"g10_by_name", R"({"key": "rc1", "name": "G10", "address": "e4:aa:ec:12:34:56"})", "G10", false,
                  std::nullopt},
        ModelCase{"rc003_by_name", R"({"key": "rc1", "name": "ARN9", "address": "e4:aa:ec:12:34:56"})", "Rc003", false,
                  std::nullopt},
        ModelCase{"q5_by_paired_name", R"({"key": "rc1", "name": "mi rc", "address": "e4:aa:ec:12:34:56"})", "Q5", true,
                  " BT Keyboard"},
        ModelCase{"unknown_without_model_number", R"({"key": "rc1", "name": "mi rc", "modelNumber": null, "address": "e4:aa:ec:12:34:56"})",
                  "Unknown", false, std::nullopt},
        ModelCase{"rc001_by_model_number",
                  R"({"key": "rc1", "name": "mi rc", "modelNumber": "RC001", "address": "e4:aa:ec:12:34:56"})",
                  std::nullopt, false, std::nullopt},
        // Only a G10 or Q5 endpoint name replaces the remote's own name.
        ModelCase{"rc003_paired_name_is_not_taken",
                  R"({"key": "rc1", "name": "mi rc", "modelNumber": "RC001", "address": "e4:aa:ec:12:34:56"})",
                  std::nullopt, false, "ARN9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BleConnect, ElapsedTimesAreWholeMillisecondsOfTheClock) {
  LinkHarness h;
  // The name read is delayed 1500.7 ms on the manual clock. The second callable advances an hour
  // to free a connect still waiting.
  ASSERT_TRUE(h.sim().add_rule(OpRule::delayed("BluetoothLEDevice.Name", 1500ms + 700us)));
  quelto::testing::TestTask<decltype(h.connect())> connecting([&] { return h.connect(); },
                                                              [&] { h.world.clock.advance(1h); });
  // Advancing only after the connect waits on the clock keeps the delay from being skipped.
  ASSERT_TRUE(h.world.clock.wait_for_waiters(1));
  h.world.clock.advance(1500ms + 700us);
  auto r = connecting.get();
  ASSERT_TRUE(r);
  // 1500.7 ms is logged as elapsed_ms=1500, both for the stage and for the whole connect.
  EXPECT_EQ(lines_starting(h.lines(),
                           "ble_connect_stage phase=completed terminal_result=passed reconnecting=false "
                           "attempt=0 stage=device_properties"),
            Lines{"ble_connect_stage phase=completed terminal_result=passed reconnecting=false attempt=0 "
                  "stage=device_properties error_domain=none error_code=none retryable=false elapsed_ms=1500"});
  EXPECT_EQ(lines_starting(h.lines(), "ble_connect phase=completed"),
            Lines{"ble_connect phase=completed terminal_result=passed reconnecting=false attempt=0 "
                  "next_phase=awaiting_capabilities elapsed_ms=1500"});
}

// --- ATVV writes ------------------------------------------------------------------------------

class AtvvLinkTest : public ::testing::Test {
 protected:
  // Connects with the given database, settles, and discards the trace. It then records how many
  // transmit writes exist, so later checks skip the capability request.
  void connect(winport::VoiceDatabaseOptions options = winport::VoiceDatabaseOptions()) {
    ASSERT_TRUE(h.sim().set_database("rc1", winport::voice_remote_database(options)));
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.world.settle());
    h.packets.take();
    first_write = h.sim().writes("rc1", winport::kAtvvTransmitUuid).size();
  }
  // The transmit writes since connect() (GET_CAPS excluded).
  std::vector<winport::GattWriteRecord> writes() {
    auto all = h.sim().writes("rc1", winport::kAtvvTransmitUuid);
    // Slices off the writes made during the connect.
    return {all.begin() + static_cast<std::ptrdiff_t>(first_write), all.end()};
  }
  // Joins the bytes of every transmit ("T") packet since the last take, in order.
  Bytes traced() {
    Bytes out;
    for (auto& p : h.packets.take()) {
      if (p.direction == "T") out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
  }

  LinkHarness h;
  std::size_t first_write = 0;
};

// The version value picks the layout: 0x0004 gives a three-byte open, a one-byte close and no
// extend (the call returns false), while 0x0100 adds the stream id to close and extend.
TEST_F(AtvvLinkTest, CommandsFollowTheRemotesProtocolVersion) {
  connect();
  GattSession& s = *h.slot;
  // 0.x: the codec rides on MIC_OPEN, MIC_CLOSE is one byte, no MIC_EXTEND.
  ASSERT_TRUE(send_mic_open(s, 0x0004, 2));
  ASSERT_TRUE(send_mic_close(s, 0x0004, 7));
  auto extend = send_mic_extend(s, 0x0004, 7);
  ASSERT_TRUE(extend);
  EXPECT_FALSE(*extend);
  // 1.x: MIC_CLOSE and MIC_EXTEND carry the stream id.
  ASSERT_TRUE(send_mic_open(s, 0x0100, 2));
  ASSERT_TRUE(send_mic_close(s, 0x0100, 5));
  extend = send_mic_extend(s, 0x0100, 5);
  ASSERT_TRUE(extend);
  EXPECT_TRUE(*extend);
  EXPECT_EQ(writes(), (std::vector<winport::GattWriteRecord>{{{0x0C, 0x00, 0x02}, false},
                                                             {{0x0D}, false},
                                                             {{0x0C, 0x00}, false},
                                                             {{0x0D, 0x05}, false},
                                                             {{0x0E, 0x05}, false}}));
  EXPECT_EQ(traced(), (Bytes{0x0C, 0x00, 0x02, 0x0D, 0x0C, 0x00, 0x0D, 0x05, 0x0E, 0x05}));
}

// A second open while mic_open is set writes nothing. A close is written each time, even when the
// mic is already closed.
TEST_F(AtvvLinkTest, MicOpenIsWrittenOncePerOpenStreamAndMicCloseAlways) {
  connect();
  GattSession& s = *h.slot;
  ASSERT_TRUE(send_mic_open(s, 0x0100, 2));
  EXPECT_TRUE(s.mic_open);
  ASSERT_TRUE(send_mic_open(s, 0x0100, 2));
  ASSERT_TRUE(send_mic_close(s, 0x0100, 1));
  EXPECT_FALSE(s.mic_open);
  ASSERT_TRUE(send_mic_close(s, 0x0100, 0));
  EXPECT_EQ(writes(), (std::vector<winport::GattWriteRecord>{
                          {{0x0C, 0x00}, false}, {{0x0D, 0x01}, false}, {{0x0D, 0x00}, false}}));
}

// With write-without-response off, every command is written with response, including the
// capability request.
TEST_F(AtvvLinkTest, WithoutWriteWithoutResponseCommandsAreWrittenWithResponse) {
  winport::VoiceDatabaseOptions options;
  options.write_without_response = false;
  connect(options);
  EXPECT_EQ(h.sim().writes("rc1", winport::kAtvvTransmitUuid).front(), (winport::GattWriteRecord{kGetCaps, true}));
  ASSERT_TRUE(send_mic_open(*h.slot, 0x0100, 2));
  EXPECT_EQ(writes(), (std::vector<winport::GattWriteRecord>{{{0x0C, 0x00}, true}}));
}

// A failed open leaves mic_open false and a retry succeeds. A close that fails on reading the
// characteristic's properties leaves mic_open true.
TEST_F(AtvvLinkTest, FailedWritesKeepTheMicFlagAsItWas) {
  connect();
  GattSession& s = *h.slot;
  ASSERT_TRUE(h.sim().add_rule(OpRule::failing("GattCharacteristic.WriteValueWithOptionAsync",
                                               SimFailure::gatt(winport::GattCommunicationStatus::access_denied))
                                   .limit(1)));
  auto open = send_mic_open(s, 0x0100, 2);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display_text(), "Xiaomi voice remote GATT operation failed: 写入 ATVV 控制命令返回状态 3");
  EXPECT_FALSE(s.mic_open);
  ASSERT_TRUE(send_mic_open(s, 0x0100, 2));  // tried again
  EXPECT_TRUE(s.mic_open);

  ASSERT_TRUE(h.sim().add_rule(
      OpRule::failing("GattCharacteristic.CharacteristicProperties", SimFailure::hresult_code(winport::kRoEClosed))
          .limit(1)));
  auto close = send_mic_close(s, 0x0100, 1);
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().display_text(), "Windows API failed: The object has been closed. (0x80000013)");
  EXPECT_TRUE(s.mic_open);
  // Traced before the write is tried, so failed ones show too.
  EXPECT_EQ(traced(), (Bytes{0x0C, 0x00, 0x0C, 0x00, 0x0D, 0x01}));
}

}  // namespace
}  // namespace quelto::windows
