/*
 * Tests session_cleanup against a simulated BLE link. Each test first connects a real session in
 * SetUp and empties the log. It then makes named platform operations fail with the closed-object
 * code, runs the clean-up once or twice, and checks the "ble_session_cleanup" log lines, the
 * session's flags, the operation call counts, and that no simulated object is left open. Together
 * the tests show the order of the work: a local release whose failures are only counted, then the
 * service and device closes. A close that fails is retried alone on the next run, and a run after
 * completion does nothing.
 */
#include "quelto-windows/ble/session_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/tests/ble_link_test_support.h"
#include "winport/remote_gatt.h"

namespace quelto::windows {
namespace {

using test_support::expect_nothing_open;
using test_support::lines_starting;
using test_support::LinkHarness;
using winport::OpRule;
using winport::SimFailure;
using Lines = std::vector<std::string>;

// The system text for kRoEClosed, which every injected failure here returns.
const std::string kClosed = "The object has been closed. (0x80000013)";

// A live session from a real connect; the log starts empty.
class SessionCleanupTest : public ::testing::Test {
 protected:
  // Defaults to the shared scenario; a subclass can pass its own.
  explicit SessionCleanupTest(std::string_view scenario = test_support::kRc001Scenario) : h(scenario) {}

  // Connect and settle first, so the session is complete and the connection's own log lines can be
  // dropped.
  void SetUp() override {
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.world.settle());
    h.take_lines();
  }
  GattSession& session() { return *h.slot; }
  // With a count, the rule fails that many calls. Tests that pass none later call clear_rules, so
  // those failures last until then.
  void fail(const char* op, std::optional<std::uint32_t> times = std::nullopt) {
    auto r = OpRule::failing(op, SimFailure::hresult_code(winport::kRoEClosed));
    r.times = times;
    ASSERT_TRUE(h.sim().add_rule(r));
  }
  Lines cleanup_lines() { return lines_starting(h.take_lines(), "ble_session_cleanup"); }

  LinkHarness h;
};

TEST_F(SessionCleanupTest, ReleasesEverythingOnceAndThenDoesNothing) {
  // Even the first run reports the retrying flag as false in its log, while the session flag reads
  // true afterwards.
  ASSERT_TRUE(session_cleanup(session()));
  EXPECT_EQ(cleanup_lines(),
            (Lines{"ble_session_cleanup phase=requested retrying=false service_closed=false device_closed=false",
                   "ble_session_cleanup phase=local_release terminal_result=passed failures=0",
                   "ble_session_cleanup phase=completed terminal_result=passed retrying=false"}));
  EXPECT_TRUE(session().cleanup_retrying && session().service_closed && session().device_closed &&
              session().cleanup_completed);
  // Cleanup takes the battery stop and the connection request, leaving both empty.
  EXPECT_FALSE(session().battery_stop);
  EXPECT_FALSE(session().connection_request);
  ASSERT_TRUE(h.world.settle());
  expect_nothing_open(h.sim());
  const auto observed = h.sim().observe("rc1");
  // Every notification subscription was turned off on the remote.
  for (const auto& [uuid, value] : observed->cccd) EXPECT_EQ(value, 0) << uuid.to_string();

  const auto calls = h.sim().op_calls("GattCharacteristic.ValueChanged.remove");
  // Once complete, a second run logs nothing and removes no handler again.
  ASSERT_TRUE(session_cleanup(session()));
  EXPECT_EQ(cleanup_lines(), Lines{});
  EXPECT_EQ(h.sim().op_calls("GattCharacteristic.ValueChanged.remove"), calls);

  // The battery reader got its stop and ended, and no handler holds the worker's sender.
  h.slot.reset();
  // Dropping the session must leave no handler holding the worker's sender.
  EXPECT_TRUE(h.wait_for_senders_gone());
}

TEST_F(SessionCleanupTest, AFailedDeviceCloseIsRetriedAloneOnTheNextRun) {
  // Only the first device close fails; the retry below succeeds.
  fail("BluetoothLEDevice.Close", 1);
  auto first = session_cleanup(session());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display_text(), "BLE cleanup failed: 关闭蓝牙设备：" + kClosed);
  // The error is classified as a clean-up failure.
  EXPECT_EQ(classify_platform_error(first.error()), "cleanup_failed");
  EXPECT_EQ(cleanup_lines(),
            (Lines{"ble_session_cleanup phase=requested retrying=false service_closed=false device_closed=false",
                   "ble_session_cleanup phase=local_release terminal_result=passed failures=0",
                   "ble_session_cleanup phase=completed terminal_result=failed retrying=false service_closed=true "
                   "device_closed=false retryable=true"}));
  // The service closed, but the session is not yet complete.
  EXPECT_FALSE(session().cleanup_completed);

  const auto removes = h.sim().op_calls("GattCharacteristic.ValueChanged.remove");
  const auto cccd = h.sim().op_calls("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync");
  const auto service_closes = h.sim().op_calls("GattDeviceService.Close");
  // The retry has no local-release phase: it closes only the device.
  ASSERT_TRUE(session_cleanup(session()));
  EXPECT_EQ(cleanup_lines(),
            (Lines{"ble_session_cleanup phase=requested retrying=true service_closed=true device_closed=false",
                   "ble_session_cleanup phase=completed terminal_result=passed retrying=true"}));
  EXPECT_EQ(h.sim().op_calls("GattCharacteristic.ValueChanged.remove"), removes);
  EXPECT_EQ(h.sim().op_calls("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync"), cccd);
  // No handler removal, subscription write or service close is repeated.
  EXPECT_EQ(h.sim().op_calls("GattDeviceService.Close"), service_closes);
  EXPECT_TRUE(session().cleanup_completed);
  expect_nothing_open(h.sim());
}

TEST_F(SessionCleanupTest, BothCloseFailuresAreJoinedServiceFirst) {
  // Both closes fail once, and their texts are joined with "；", the service's first.
  fail("GattDeviceService.Close", 1);
  fail("BluetoothLEDevice.Close", 1);
  auto r = session_cleanup(session());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(),
            "BLE cleanup failed: 关闭 GATT service：" + kClosed + "；关闭蓝牙设备：" + kClosed);
  // Neither close counts as done, so the next run would retry both.
  EXPECT_EQ(cleanup_lines().back(),
            "ble_session_cleanup phase=completed terminal_result=failed retrying=false service_closed=false "
            "device_closed=false retryable=true");
}

TEST_F(SessionCleanupTest, LocalReleaseFailuresAreCountedButDoNotFailTheCleanUp) {
  fail("GattCharacteristic.ValueChanged.remove", 1);
  // One failed handler removal makes the local release partial, yet the clean-up still passes.
  ASSERT_TRUE(session_cleanup(session()));
  EXPECT_EQ(cleanup_lines(),
            (Lines{"ble_session_cleanup phase=requested retrying=false service_closed=false device_closed=false",
                   "ble_session_cleanup phase=local_release terminal_result=partial failures=1",
                   "ble_session_cleanup phase=completed terminal_result=passed retrying=false"}));
}

// Three registrations, two subscriptions and the connection request.
TEST_F(SessionCleanupTest, EveryLocalStepCounts) {
  for (const char* op : {"GattCharacteristic.ValueChanged.remove", "BluetoothLEDevice.ConnectionStatusChanged.remove",
                         "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync",
                         "BluetoothLEPreferredConnectionParametersRequest.Close"}) {
    fail(op);
  }
  ASSERT_TRUE(session_cleanup(session()));
  // Each failing step adds one to the count, six in all.
  EXPECT_EQ(cleanup_lines()[1], "ble_session_cleanup phase=local_release terminal_result=partial failures=6");
  // The rules here have no count, so they are cleared before anything else runs.
  h.sim().clear_rules();
}

TEST_F(SessionCleanupTest, DroppingASessionWhoseCleanUpFailsStillReleasesEveryObject) {
  // Both closes keep failing until the rules are cleared.
  fail("BluetoothLEDevice.Close");
  fail("GattDeviceService.Close");
  ASSERT_FALSE(session_cleanup(session()));
  h.take_lines();
  // Dropping the session makes one more clean-up attempt, which writes its two log lines.
  drop_gatt_session(std::move(h.slot));
  // One more attempt, then the references go, which closes what the calls could not.
  EXPECT_EQ(cleanup_lines().size(), 2u);
  h.sim().clear_rules();
  ASSERT_TRUE(h.world.settle());
  // Releasing the last references closes what the failed calls could not.
  expect_nothing_open(h.sim());
}

class PlainSessionCleanupTest : public SessionCleanupTest {
 protected:
  // A scenario with one remote, so no connection request is made.
  PlainSessionCleanupTest()
      : SessionCleanupTest(R"({"system": {"windowsVersion": "10.0.19045"},
                               "remotes": [{"key": "rc1", "name": "Xiaomi Bluetooth Remote 2",
                                            "address": "e4:aa:ec:12:34:56"}]})") {}
  void SetUp() override {
    // Refuses to start the battery thread for as long as SetUp runs, so the session gets no
    // battery reader.
    base::ThreadSpawnFailureForTests no_battery_thread("quelto-battery");
    SessionCleanupTest::SetUp();
  }
};

TEST_F(PlainSessionCleanupTest, WithoutRequestAndBatteryReaderNothingFails) {
  EXPECT_FALSE(session().connection_request);
  EXPECT_FALSE(session().battery_stop);
  // With no request or battery reader to stop, the local release has nothing that can fail.
  ASSERT_TRUE(session_cleanup(session()));
  EXPECT_EQ(cleanup_lines()[1], "ble_session_cleanup phase=local_release terminal_result=passed failures=0");
}

}  // namespace
}  // namespace quelto::windows
