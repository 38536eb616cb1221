/*
 * Tests how a paired remote's battery level is found and reported. It covers three things: parsing
 * a Bluetooth address out of a device identifier, reading the level from the simulated device-node
 * properties of "rc1", and the background reader thread that sends readings. BatteryPropertiesTest
 * calls read_battery_from_device_properties directly and changes node properties or sim failures
 * between reads. BatteryReaderTest starts the reader and drives its timer with the harness's
 * manual clock. It takes BatteryLevelMessage values off the harness channel and compares the
 * "remote_battery" log lines.
 */
#include "quelto-windows/ble/battery_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/tests/ble_link_test_support.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using test_support::kRc1Address;
using test_support::lines_starting;
using test_support::LinkHarness;
using winport::DevProperty;
using winport::OpRule;
using winport::SimFailure;
using Lines = std::vector<std::string>;

// The cases show that the parse wants seventeen characters of colon-separated hexadecimal digits
// in either case, ignores trailing text ("...01x" still gives 1), and keeps the last full window
// when groups overlap.
TEST(BluetoothAddressFromText, TakesTheLastColonSeparatedGroup) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> address;
  };
  const std::vector<Case> cases = {
      {"BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56", 0xE4AAEC123456ull},
      {"BluetoothLE#BluetoothLEC0:3C:59:00:00:01-E4:AA:EC:12:34:5F", 0xE4AAEC12345Full},
      {"e4:aa:ec:12:34:56", 0xE4AAEC123456ull},
      {"00:00:00:00:00:01x", 1},
      {"BluetoothLE#BluetoothLE-no-address", std::nullopt},
      {"e4:aa:ec:12:34:5", std::nullopt},   // 16 characters
      {"e4-aa-ec-12-34-56", std::nullopt},  // not colons
      {"e4:aa:ec:12:34:5g", std::nullopt},  // not hexadecimal
      {"", std::nullopt},
      // Overlapping groups: the scan goes on to the end and the last window wins.
      {"11:22:33:44:55:66:77", 0x223344556677ull},
  };
  // Streaming c.text makes a failing expectation name the input that broke.
  for (const auto& c : cases) EXPECT_EQ(bluetooth_address_from_text(c.text), c.address) << c.text;
}

// The device-node side of Windows for one paired remote ("rc1", battery 87).
class BatteryPropertiesTest : public ::testing::Test {
 protected:
  // Defaults to the harness's one remote, so most reads target the "rc1" node.
  BatteryReading read(std::uint64_t address = kRc1Address) {
    return read_battery_from_device_properties(address, *h.world.world);
  }
  // Passing nullopt takes the property off the node, which the tests use to make a source missing.
  void set(const winport::DevPropKey& key, std::optional<DevProperty> value) {
    ASSERT_TRUE(h.sim().set_device_property("rc1", key, std::move(value)));
  }

  LinkHarness h;
};

// Expected value for a good read: reason "available", level_present true, and the given source and
// level.
BatteryReading available(std::string_view source, std::uint8_t level) {
  return BatteryReading{std::string(source), "available", true, level};
}
// Expected value for a failed read: source "none", level_present false and level 0, so only the
// reason differs between failures.
BatteryReading none(std::string reason) { return BatteryReading{"none", std::move(reason), false, 0}; }

// Trace: the device cache gives 87 at first. A device value of 101, a non-byte type or a 4-byte
// value is rejected, so the Bluetooth cache's 80 is used. 100 is accepted again from the device
// cache. With both removed, the reason is property_missing_or_invalid.
TEST_F(BatteryPropertiesTest, PrefersTheDeviceCacheAndChecksTheValue) {
  const auto device = winport::kDevPKeyBatteryLevelDevice;
  const auto bluetooth = winport::kDevPKeyBatteryLevelBluetooth;
  EXPECT_EQ(read(), available(kBatterySourceDeviceCache, 87));

  set(device, DevProperty{winport::kDevPropTypeByte, {101}});
  set(bluetooth, DevProperty{winport::kDevPropTypeByte, {80}});
  EXPECT_EQ(read(), available(kBatterySourceBluetoothCache, 80));

  set(device, DevProperty{winport::kDevPropTypeUint32, {50}});  // not a byte
  EXPECT_EQ(read(), available(kBatterySourceBluetoothCache, 80));
  set(device, DevProperty{winport::kDevPropTypeByte, {50, 0, 0, 0}});  // 4 bytes
  EXPECT_EQ(read(), available(kBatterySourceBluetoothCache, 80));
  set(device, DevProperty{winport::kDevPropTypeByte, {100}});
  EXPECT_EQ(read(), available(kBatterySourceDeviceCache, 100));

  set(device, std::nullopt);
  set(bluetooth, std::nullopt);
  EXPECT_EQ(read(), none("property_missing_or_invalid"));
}

// Matching needs exactly one node. No match or an address wider than 48 bits gives device_missing,
// a node whose identifier is not valid UTF-16 is skipped, and a second valid node gives
// device_ambiguous.
TEST_F(BatteryPropertiesTest, FindsExactlyOneNodeOfTheRemote) {
  EXPECT_EQ(read(0xE4AAEC000000ull), none("device_missing"));
  EXPECT_EQ(read(0x1E4AAEC123456ull), none("device_missing"));  // more than 48 bits
  // Lower-case digits still match (this node has no battery properties).
  h.sim().add_device_node(u"BTHLE\\DEV_a1b2c3d4e5f6\\7&1&0&a1b2c3d4e5f6");
  EXPECT_EQ(read(0xA1B2C3D4E5F6ull), none("property_missing_or_invalid"));
  // An identifier that is not valid UTF-16 is passed over.
  h.sim().add_device_node(std::u16string(u"BTHLE\\DEV_E4AAEC123456\\") + char16_t(0xD800));
  EXPECT_EQ(read(), available(kBatterySourceDeviceCache, 87));
  h.sim().add_device_node(u"BTHLE\\DEV_E4AAEC123456\\second");
  EXPECT_EQ(read(), none("device_ambiguous"));
}

TEST_F(BatteryPropertiesTest, EnumerationFailures) {
  // The sim reports a too-small buffer twice, and the third list call succeeds.
  h.sim().set_id_list_buffer_small(2);  // the device set changed twice: the third list call works
  EXPECT_EQ(read(), available(kBatterySourceDeviceCache, 87));
  EXPECT_EQ(h.sim().op_calls("CM_Get_Device_ID_ListW"), 3u);
  h.sim().set_id_list_buffer_small(3);
  EXPECT_EQ(read(), none("enumeration_changed"));
  // The count is cumulative: 3 from the first read plus 3 from this one, so a read gives up with
  // enumeration_changed after its third list call.
  EXPECT_EQ(h.sim().op_calls("CM_Get_Device_ID_ListW"), 6u);

  // limit(1) makes only the next call fail, so the rules do not leak into later reads.
  ASSERT_TRUE(
      h.sim().add_rule(OpRule::failing("CM_Get_Device_ID_ListW", SimFailure::config(winport::kCrFailure)).limit(1)));
  EXPECT_EQ(read(), none("enumeration_failed"));
  ASSERT_TRUE(h.sim().add_rule(
      OpRule::failing("CM_Get_Device_ID_List_SizeW", SimFailure::config(winport::kCrFailure)).limit(1)));
  EXPECT_EQ(read(), none("enumeration_size_failed"));

  // The node is listed but cannot be located, which maps to device_removed rather than
  // device_missing.
  ASSERT_TRUE(h.sim().set_device_node_locate_fails("rc1", true));
  EXPECT_EQ(read(), none("device_removed"));
  ASSERT_TRUE(h.sim().set_device_node_locate_fails("rc1", false));
  ASSERT_TRUE(h.sim().set_paired("rc1", false));  // its node is gone
  EXPECT_EQ(read(), none("device_missing"));
}

// The reader thread on the manual clock.
class BatteryReaderTest : public ::testing::Test {
 protected:
  // The epoch defaults to 3 so that it is easy to see in each message's epoch and in the log's
  // connection_generation field.
  std::optional<BatteryStopSender> start(std::uint64_t epoch = 3) {
    return start_battery_reader(
        BatteryReaderContext{h.world.world.get(), &h.world.clock, kRc1Address, epoch, h.channel.sender});
  }
  // Skips other message kinds that share the channel. An empty recv (closed channel) fails the
  // test and returns a default message.
  BatteryLevelMessage next_reading() {
    for (;;) {
      auto m = h.channel.receiver.recv();
      EXPECT_TRUE(m);
      if (!m) return {};
      if (auto* b = std::get_if<BatteryLevelMessage>(&*m)) return *b;
    }
  }
  // Waits until the reader has dropped its end of the stop channel.
  static bool ended(BatteryStopSender& stop) {
    // A send only fails once the reader's receiver is gone, so this polls until the reader has
    // exited.
    return quelto::testing::eventually([&] { return !stop.send(BatteryStop{}); });
  }

  LinkHarness h;
};

// First reading at once, then one per 60 s of manual clock: nothing at 59 s, a reading at 60 s. A
// missing level is logged as level=unknown.
TEST_F(BatteryReaderTest, ReadsAtOnceThenEveryMinuteUntilStopped) {
  auto stop = start(3);
  ASSERT_TRUE(stop);
  auto first = next_reading();
  EXPECT_EQ(first.epoch, 3u);
  EXPECT_TRUE(first.level_present);
  EXPECT_EQ(first.level, 87);

  ASSERT_TRUE(h.sim().set_battery("rc1", 42));
  // Advancing before the reader waits on the clock could let the tick pass unseen, so each advance
  // waits for one waiter first.
  ASSERT_TRUE(h.world.clock.wait_for_waiters(1));
  h.world.clock.advance(59s);
  ASSERT_TRUE(h.world.clock.wait_for_waiters(1));
  // The drain at 59 s must hold no battery message.
  EXPECT_TRUE(h.take<BatteryLevelMessage>(h.take_messages()).empty());
  h.world.clock.advance(1s);
  auto second = next_reading();
  EXPECT_EQ(second.epoch, 3u);
  EXPECT_EQ(second.level, 42);

  ASSERT_TRUE(h.sim().set_battery("rc1", std::nullopt));
  ASSERT_TRUE(h.world.clock.wait_for_waiters(1));
  h.world.clock.advance(60s);
  auto third = next_reading();
  EXPECT_FALSE(third.level_present);

  ASSERT_TRUE(stop->send(BatteryStop{}));
  ASSERT_TRUE(ended(*stop));
  EXPECT_EQ(lines_starting(h.lines(), "remote_battery"),
            (Lines{"remote_battery phase=read source=windows_device_cache reason=available level=87 elapsed_ms=0 "
                   "connection_generation=3",
                   "remote_battery phase=read source=windows_device_cache reason=available level=42 elapsed_ms=0 "
                   "connection_generation=3",
                   "remote_battery phase=read source=none reason=property_missing_or_invalid level=unknown "
                   "elapsed_ms=0 connection_generation=3"}));
}

// Dropping the stop sender, without sending BatteryStop, also ends the reader; only the immediate
// first reading is logged.
TEST_F(BatteryReaderTest, DroppingTheStopSenderEndsTheReader) {
  auto stop = start();
  ASSERT_TRUE(stop);
  (void)next_reading();
  ASSERT_TRUE(h.world.clock.wait_for_waiters(1));
  stop.reset();
  // The reader's sender clone goes when it ends.
  EXPECT_TRUE(h.wait_for_senders_gone());
  EXPECT_EQ(lines_starting(h.lines(), "remote_battery").size(), 1u);
}

TEST_F(BatteryReaderTest, AReaderWhoseWorkerIsGoneLogsOneReadingAndEnds) {
  auto worker = base::unbounded_channel<WorkerMessage>(h.world.clock);
  // An empty receiver replaces the worker's, so every send from the reader fails.
  worker.receiver = base::Receiver<WorkerMessage>();
  // The stop sender stays alive, so only the failed send can end the reader.
  auto stop = base::unbounded_channel<BatteryStop>(h.world.clock);
  BatteryReaderContext context{h.world.world.get(), &h.world.clock, kRc1Address, 1, worker.sender};
  // The second callable drops the stop sender and advances one interval, which would free a reader
  // still waiting on the clock.
  quelto::testing::JoiningThread reader(
      [&] { read_remote_battery(std::move(stop.receiver), kBatteryReadInterval, std::move(context)); },
      [&] {
        stop.sender = base::Sender<BatteryStop>();
        h.world.clock.advance(kBatteryReadInterval);
      });
  ASSERT_TRUE(reader.join());
  // The reader logs its first reading, fails to deliver it, and ends without a second read.
  EXPECT_EQ(lines_starting(h.lines(), "remote_battery").size(), 1u);
}

TEST_F(BatteryReaderTest, AThreadThatCannotStartIsLoggedAndGivesNoReader) {
  // While this guard lives, spawning the named thread fails, so start returns nullopt and only the
  // start failure is logged.
  base::ThreadSpawnFailureForTests no_threads("quelto-battery");
  EXPECT_FALSE(start());
  EXPECT_EQ(h.lines(), Lines{"remote_battery phase=start result=failed reason=thread_unavailable"});
}

}  // namespace
}  // namespace quelto::windows
