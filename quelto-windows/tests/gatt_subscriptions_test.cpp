/*
 * Exercises the GATT subscription helpers against a simulated remote opened through the port
 * layer. subscribe_notifications writes the client configuration descriptor, registers a
 * value-changed handler bound to a worker sender and an epoch, and undoes its work with a rollback
 * log line when a later step fails. Handlers trace control values as "C" packets and audio values
 * as "A" packets, then send them to the worker tagged with the epoch; unreadable values become
 * link faults instead. Connection-status handlers send the status they read. release_pending_set
 * tears down a half-built set of objects and logs one cleanup line counting attempted and failed
 * steps.
 */
#include "quelto-windows/ble/gatt_subscriptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/tests/ble_link_test_support.h"
#include "winport/remote_gatt.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using test_support::expect_nothing_open;
using test_support::kRc1Address;
using test_support::lines_starting;
using test_support::LinkHarness;
using winport::GattCharacteristic;
using winport::OpRule;
using winport::SimFailure;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Expected whenever a subscription fails at the descriptor write, after its handler was
// registered; a failure at registration itself logs nothing.
const std::string kRollback =
    "ble_subscription_rollback result=completed reason=subscription_setup_failed retryable=true";
// Operation name the simulator uses both to count descriptor writes and to match failing rules.
const std::string kCccdWrite = "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync";

// The remote's device, voice service and characteristics opened through the port, as the
// set-up finds them; closed again at the end.
class SubscriptionTest : public ::testing::Test {
 protected:
  // An ASSERT inside this helper returns only from the helper, so a failed open can leave later
  // handles empty; TearDown checks each optional before closing it. Without a change, the
  // simulator's default database is used.
  void open(const std::function<void(winport::VoiceDatabaseOptions&)>& change = {}) {
    if (change) {
      winport::VoiceDatabaseOptions options;
      change(options);
      ASSERT_TRUE(h.sim().set_database("rc1", winport::voice_remote_database(options)));
    }
    auto d = winport::BluetoothLEDevice::from_bluetooth_address(kRc1Address, *h.world.world);
    ASSERT_TRUE(d && *d);
    device = **d;
    // Exactly one voice service is expected from the cached lookup; indexing at 0 relies on that.
    auto services = device->get_gatt_services_for_uuid(winport::kAtvvServiceUuid, winport::BluetoothCacheMode::cached);
    ASSERT_TRUE(services && services->services.size() == 1);
    service = services->services[0];
    auto t = find_atvv_characteristic(*service, winport::kAtvvTransmitUuid, "transmit");
    auto a = find_atvv_characteristic(*service, winport::kAtvvAudioUuid, "audio");
    auto c = find_atvv_characteristic(*service, winport::kAtvvControlUuid, "control");
    ASSERT_TRUE(t && a && c);
    transmit = *t;
    audio = *a;
    control = *c;
  }

  // Drops the characteristic handles first, then closes service and device, and settles the world
  // so the queued closes run while the harness is still alive.
  void TearDown() override {
    transmit.reset();
    audio.reset();
    control.reset();
    if (service) (void)service->close();
    if (device) (void)device->close();
    service.reset();
    device.reset();
    h.world.settle();
  }

  // Writing to the transmit characteristic is what drives the simulated remote to answer on
  // control or audio; a non-success status fails the test here.
  void write(Bytes bytes) {
    ASSERT_EQ(transmit->write_value(bytes).value(), winport::GattCommunicationStatus::success);
  }

  LinkHarness h;
  std::optional<winport::BluetoothLEDevice> device;
  std::optional<winport::GattDeviceService> service;
  std::optional<GattCharacteristic> transmit, audio, control;
};

// configuration is the descriptor value the simulator records after subscribing: 1 for notify, 2
// for indicate in these cases.
struct PropertiesCase {
  std::uint32_t properties;
  std::uint16_t configuration;
};

class SubscriptionKind : public SubscriptionTest, public ::testing::WithParamInterface<PropertiesCase> {};

// With both property bits set, the expected value 1 shows notify is chosen over indicate.
TEST_P(SubscriptionKind, NotifyWinsOverIndicate) {
  open([](auto& o) { o.audio_properties = GetParam().properties; });
  auto token = subscribe_notifications(*audio, h.channel.sender, 1, false);
  ASSERT_TRUE(token);
  EXPECT_EQ(h.sim().observe("rc1")->cccd[winport::kAtvvAudioUuid], GetParam().configuration);
  EXPECT_TRUE(audio->remove_value_changed(*token));
}

INSTANTIATE_TEST_SUITE_P(Properties, SubscriptionKind,
                         ::testing::Values(PropertiesCase{winport::gatt_property::notify, 1},
                                           PropertiesCase{winport::gatt_property::indicate, 2},
                                           PropertiesCase{
                                               winport::gatt_property::notify | winport::gatt_property::indicate, 1}));

// A read-only characteristic fails the subscription, yet the descriptor still receives one write
// with value 0 and no handler stays registered.
TEST_F(SubscriptionTest, ACharacteristicWithoutNotificationsIsRolledBack) {
  open([](auto& o) { o.audio_properties = winport::gatt_property::read; });
  auto token = subscribe_notifications(*audio, h.channel.sender, 1, false);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display_text(), "Xiaomi voice remote GATT operation failed: 特征不支持 Notify 或 Indicate");
  EXPECT_EQ(h.sim().observe("rc1")->value_changed_handlers[winport::kAtvvAudioUuid], 0u);
  // The "none" configuration went out even though nothing had been enabled.
  EXPECT_EQ(h.sim().op_calls(kCccdWrite), 1u);
  EXPECT_EQ(h.sim().observe("rc1")->cccd[winport::kAtvvAudioUuid], 0);
  EXPECT_EQ(h.lines(), Lines{kRollback});
}

// epoch and the control flag are passed straight through; the first failure comes from the handler
// registration, before any descriptor write.
TEST_F(SubscriptionTest, FailuresBeforeAndAfterTheRegistration) {
  open();
  // The registration itself fails: nothing to undo.
  ASSERT_TRUE(h.sim().add_rule(
      OpRule::failing("GattCharacteristic.ValueChanged.add", SimFailure::hresult_code(winport::kEFail)).limit(1)));
  auto token = subscribe_notifications(*control, h.channel.sender, 1, true);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display_text(), "Windows API failed: Unspecified error (0x80004005)");
  EXPECT_EQ(h.lines(), Lines{});
  EXPECT_EQ(h.sim().op_calls(kCccdWrite), 0u);

  // Out of range: the configuration write answers Unreachable, and so does the undo.
  ASSERT_TRUE(h.sim().set_in_range("rc1", false));
  // Out of range, the simulator answers the descriptor write with status 1, which becomes the
  // error text; the rollback removes the handler again.
  token = subscribe_notifications(*control, h.channel.sender, 1, true);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display_text(), "Xiaomi voice remote GATT operation failed: 订阅 GATT 通知返回状态 1");
  EXPECT_EQ(h.take_lines(), Lines{kRollback});
  EXPECT_EQ(h.sim().observe("rc1")->value_changed_handlers[winport::kAtvvControlUuid], 0u);
  auto off = unsubscribe_notifications(*control);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display_text(), "Xiaomi voice remote GATT operation failed: 取消 GATT 通知返回状态 1");
}

// The default clock is set before reading voice_clock_ms, so the grace deadline compares against
// the same time source the handler uses. Since the world clock does not advance here, the deadline
// equals the reading before open plus kControlNotificationGuardMs.
TEST_F(SubscriptionTest, ControlNotificationsAreTracedGuardedAndStamped) {
  base::set_default_clock(&h.world.clock);
  reset_voice_key_state_for_tests();
  const std::uint64_t now_ms = voice_clock_ms();
  open();
  ASSERT_TRUE(subscribe_notifications(*control, h.channel.sender, 7, true));
  // The same request bytes as the tests below; the remote's reply is the capability value checked
  // next.
  write({0x0A, 0x01, 0x00, 0x00, 0x03, 0x03});
  ASSERT_TRUE(h.world.settle());
  const Bytes reply = {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x78, 0x00, 0x00};
  EXPECT_EQ(h.packets.take(), (std::vector<GattPacket>{{"C", reply}}));
  EXPECT_EQ(voice_key_suppressor_state().voice_key_grace_until.load(), now_ms + kControlNotificationGuardMs);
  auto controls = h.take<ControlNotificationMessage>(h.take_messages());
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].epoch, 7u);
  EXPECT_EQ(controls[0].bytes, reply);
  // Clears the global key state and clock so later tests start from defaults.
  reset_voice_key_state_for_tests();
  base::set_default_clock(nullptr);
}

// An empty reply is configured on the remote, and the handler must still trace it as a "C" packet
// with no bytes and forward an empty message.
TEST_F(SubscriptionTest, AnEmptyControlNotificationIsStillTracedAndSent) {
  winport::RemoteVoiceProfile profile;
  profile.capability_reply = Bytes{};
  ASSERT_TRUE(h.sim().set_voice_profile("rc1", profile));
  open();
  ASSERT_TRUE(subscribe_notifications(*control, h.channel.sender, 2, true));
  write({0x0A, 0x01, 0x00, 0x00, 0x03, 0x03});
  ASSERT_TRUE(h.world.settle());
  EXPECT_EQ(h.packets.take(), (std::vector<GattPacket>{{"C", {}}}));
  auto controls = h.take<ControlNotificationMessage>(h.take_messages());
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].epoch, 2u);
  EXPECT_TRUE(controls[0].bytes.empty());
}

// Both subscriptions share epoch 3, so every audio message must carry 3.
TEST_F(SubscriptionTest, AudioNotificationsGoToTheWorkerAndTheTraceSeesLabelA) {
  open();
  ASSERT_TRUE(subscribe_notifications(*audio, h.channel.sender, 3, false));
  ASSERT_TRUE(subscribe_notifications(*control, h.channel.sender, 3, true));
  ASSERT_TRUE(h.sim().press_voice("rc1", winport::VoiceSource::tone(440)));
  write({0x0A, 0x01, 0x00, 0x00, 0x03, 0x03});
  write({0x0C, 0x00});  // MIC_OPEN: the remote starts streaming
  ASSERT_TRUE(h.world.settle());
  // 30 ms of clock time yields exactly two 120-byte frames, matched by the size checks below.
  h.world.clock.advance(30ms);  // two frames of 120 bytes at 16 kHz
  ASSERT_TRUE(h.world.settle());
  auto messages = h.take_messages();
  auto audio_messages = h.take<AudioNotificationMessage>(messages);
  ASSERT_EQ(audio_messages.size(), 2u);
  for (const auto& m : audio_messages) {
    EXPECT_EQ(m.epoch, 3u);
    EXPECT_EQ(m.bytes.size(), 120u);
  }
  std::vector<std::string> directions;
  for (const auto& p : h.packets.take()) directions.push_back(p.direction);
  // START_SEARCH, the capabilities, AUDIO_START, then two audio packets.
  EXPECT_EQ(directions, (std::vector<std::string>{"C", "C", "C", "A", "A"}));
  ASSERT_TRUE(h.sim().release_voice("rc1"));
}

// Only reading the changed value fails; the handler then sends one LinkFaultMessage with epoch 5
// and the HRESULT text, and traces no packet.
TEST_F(SubscriptionTest, AnUnreadableValueBecomesALinkFault) {
  open();
  ASSERT_TRUE(subscribe_notifications(*control, h.channel.sender, 5, true));
  ASSERT_TRUE(h.sim().add_rule(OpRule::failing("GattValueChangedEventArgs.CharacteristicValue",
                                               SimFailure::hresult_code(winport::kEDeviceNotConnected))));
  write({0x0A, 0x01, 0x00, 0x00, 0x03, 0x03});
  ASSERT_TRUE(h.world.settle());
  auto messages = h.take_messages();
  ASSERT_EQ(messages.size(), 1u);
  auto faults = h.take<LinkFaultMessage>(messages);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].epoch, 5u);
  EXPECT_EQ(faults[0].message, "读取 GATT 通知失败：The device is not connected. (0x8007048F)");
  EXPECT_TRUE(h.packets.packets().empty());
}

// A handler built directly, without the harness subscription, answers kEPointer for a null
// argument while the status handler answers kSOk; neither sends or traces anything.
TEST_F(SubscriptionTest, HandlersWithoutArgumentsOrWorkerDoNothing) {
  const GattValueChangedHandler handler(h.channel.sender, 1, true);
  EXPECT_EQ(handler.invoke(nullptr), kEPointer);
  const ConnectionStatusHandler status(h.channel.sender, 1);
  EXPECT_EQ(status.invoke(nullptr), winport::kSOk);
  EXPECT_TRUE(h.take_messages().empty());
  EXPECT_TRUE(h.packets.packets().empty());

  // A worker that is gone: the send fails and the handler still answers success.
  auto [sender, receiver] = base::unbounded_channel<WorkerMessage>(h.world.clock);
  open();
  ASSERT_TRUE(subscribe_notifications(*control, sender, 1, true));
  // Replacing the receiver drops the only one, so the handler's send fails; the trace below still
  // shows the one packet, proving tracing happens regardless of the send.
  receiver = base::Receiver<WorkerMessage>();
  write({0x0A, 0x01, 0x00, 0x00, 0x03, 0x03});
  ASSERT_TRUE(h.world.settle());
  EXPECT_EQ(h.packets.take().size(), 1u);
}

// The status handler is registered before the subscription so it sees the link come up; both
// messages carry the registration's epoch 4, connected first, then disconnected.
TEST_F(SubscriptionTest, ConnectionStatusIsSentWithTheEpochOfItsSetUp) {
  open();
  ASSERT_TRUE(device->add_connection_status_changed(
      connection_status_callback(new_connection_status_handler(h.channel.sender, 4))));
  ASSERT_TRUE(subscribe_notifications(*control, h.channel.sender, 4, true));  // brings the link up
  ASSERT_TRUE(h.world.settle());  // the handler reads the status when it runs
  ASSERT_TRUE(h.sim().drop_link("rc1", true));
  ASSERT_TRUE(h.world.settle());
  auto statuses = h.take<ConnectionStatusMessage>(h.take_messages());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].epoch, 4u);
  EXPECT_EQ(statuses[0].status, kConnectionStatusConnected);
  EXPECT_EQ(statuses[1].status, kConnectionStatusDisconnected);

  // A status that cannot be read sends nothing.
  ASSERT_TRUE(h.sim().add_rule(
      OpRule::failing("BluetoothLEDevice.ConnectionStatus", SimFailure::hresult_code(winport::kEFail))));
  // With status reads failing, the reconnect and the drop that follow must produce no status
  // message at all.
  ASSERT_TRUE(unsubscribe_notifications(*control));  // up again
  ASSERT_TRUE(h.sim().drop_link("rc1", true));
  ASSERT_TRUE(h.world.settle());
  EXPECT_TRUE(h.take<ConnectionStatusMessage>(h.take_messages()).empty());
}

// --- release_pending_set ----------------------------------------------------------------------

TEST_F(SubscriptionTest, APendingSetWithOnlyADeviceClosesIt) {
  {
    // A set holding only a device counts one step with no failures and clears the device.
    PendingGattObjects pending;
    auto d = winport::BluetoothLEDevice::from_bluetooth_address(kRc1Address, *h.world.world);
    pending.device = **d;
    release_pending_set(pending);
    EXPECT_FALSE(pending.device);
  }
  EXPECT_EQ(h.lines(), Lines{"ble_partial_cleanup result=ok attempted=1 failures=0 reason=connect_stage_failed "
                             "retryable=true"});
  expect_nothing_open(h.sim());
}

// Every operation in the set is made to fail once registered. The count of 8 matches two
// value-changed removals, two descriptor writes, one status removal, and the request, service and
// device closes: 2 + 2 + 1 + 1 + 1 + 1 = 8.
TEST_F(SubscriptionTest, EveryStepOfAFullPendingSetIsCountedEvenWhenItFails) {
  PendingGattObjects pending;
  {
    auto d = winport::BluetoothLEDevice::from_bluetooth_address(kRc1Address, *h.world.world);
    pending.device = **d;
    auto params = winport::BluetoothLEPreferredConnectionParameters::throughput_optimized(*h.world.world);
    pending.connection_request = *pending.device->request_preferred_connection_parameters(*params);
    auto services =
        pending.device->get_gatt_services_for_uuid(winport::kAtvvServiceUuid, winport::BluetoothCacheMode::cached);
    pending.service = services->services[0];
    pending.transmit = *find_atvv_characteristic(*pending.service, winport::kAtvvTransmitUuid, "transmit");
    pending.audio = *find_atvv_characteristic(*pending.service, winport::kAtvvAudioUuid, "audio");
    pending.control = *find_atvv_characteristic(*pending.service, winport::kAtvvControlUuid, "control");
    pending.audio_token = *subscribe_notifications(*pending.audio, h.channel.sender, 1, false);
    pending.audio_subscribed = true;
    pending.control_token = *subscribe_notifications(*pending.control, h.channel.sender, 1, true);
    pending.control_subscribed = true;
    pending.status_token = *pending.device->add_connection_status_changed(
        connection_status_callback(new_connection_status_handler(h.channel.sender, 1)));
    pending.status_registered = true;
  }
  for (const char* op : {"GattCharacteristic.ValueChanged.remove", "BluetoothLEDevice.ConnectionStatusChanged.remove",
                         kCccdWrite.c_str(), "BluetoothLEPreferredConnectionParametersRequest.Close",
                         "GattDeviceService.Close", "BluetoothLEDevice.Close"}) {
    ASSERT_TRUE(h.sim().add_rule(OpRule::failing(op, SimFailure::hresult_code(winport::kEFail))));
  }
  release_pending_set(pending);
  EXPECT_EQ(h.take_lines(), Lines{"ble_partial_cleanup result=partial attempted=8 failures=8 "
                                  "reason=connect_stage_failed retryable=true"});
  // The subscribed flags and the device, service and request handles are cleared even though each
  // step failed.
  EXPECT_FALSE(pending.audio_subscribed || pending.control_subscribed || pending.status_registered);
  EXPECT_FALSE(pending.device || pending.service || pending.connection_request);
  // Releasing the last references closes what the failed calls left open.
  h.sim().clear_rules();
  pending.transmit.reset();
  pending.audio.reset();
  pending.control.reset();
  ASSERT_TRUE(h.world.settle());
  expect_nothing_open(h.sim());
}

}  // namespace
}  // namespace quelto::windows
