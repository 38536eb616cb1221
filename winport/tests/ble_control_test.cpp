// The control-socket ops of the remotes, radio, device nodes and failures, answered as one
// line per request.

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/reader.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/scratch_dir.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::Bytes;
using quelto::testing::Host;
using quelto::testing::kRc1Address;
using quelto::testing::ManualWorld;

class BleControlTest : public ::testing::Test {
 protected:
  base::json::Value call(std::string_view line) {
    auto reply = base::json::parse(env_.world->handle_control_line(line));
    EXPECT_TRUE(reply);
    return reply ? *reply : base::json::Value();
  }
  bool ok(std::string_view line) {
    const auto reply = call(line);
    const auto* ok = reply.get("ok");
    return ok != nullptr && ok->as_bool() == true;
  }
  std::string error(std::string_view line) {
    const auto reply = call(line);
    const auto* e = reply.get("error");
    return e != nullptr && e->is_string() ? *e->as_string() : "";
  }

  ManualWorld env_;
};

TEST_F(BleControlTest, VoiceHoldsTheKeyForTheGivenTimeWhileStreamingATone) {
  Host host(*env_.world, kRc1Address);
  host.connect();
  const auto reply = call(R"({"op": "remote.voice", "remote": "rc1", "ms": 60, "toneHz": 440})");
  EXPECT_EQ(reply.get("holdMs")->as_u64(), 60u);
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host.take_control(), std::vector<Bytes>{{0x08}});
  host.write({0x0C, 0x00});
  env_.clock.advance(60ms);
  ASSERT_TRUE(env_.settle());
  const auto got = host.take();
  ASSERT_EQ(got.size(), 6u);  // AUDIO_START, four 15 ms frames, AUDIO_STOP
  EXPECT_EQ(got.front().bytes[0], 0x04);
  EXPECT_EQ(got.back().bytes, Bytes{0x00});
}

TEST_F(BleControlTest, VoiceFromAWavFileLastsAsLongAsTheFile) {
  quelto::testing::ScratchDir dir;
  const auto path = dir.path() / "voice.wav";
  {
    // 16 kHz mono, 16-bit, 0.5 s.
    const std::uint32_t samples = 8000;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(i * 7));
  }
  const auto reply = call(R"({"op": "remote.voice", "remote": "rc1", "wav": ")" + path.string() + R"("})");
  EXPECT_EQ(reply.get("holdMs")->as_u64(), 500u);
  EXPECT_NE(error(R"({"op": "remote.voice", "remote": "rc1", "wav": "/nonexistent.wav"})"), "");
  EXPECT_NE(error(R"({"op": "remote.voice", "remote": "rc1", "wav": "voice.wav"})"), "");  // relative
  EXPECT_NE(error(R"({"op": "remote.voice", "remote": "rc1", "toneHz": 440})"), "");  // no length
}

TEST_F(BleControlTest, ButtonsDropLinkAndState) {
  Host host(*env_.world, kRc1Address);
  host.connect();
  EXPECT_TRUE(ok(R"({"op": "remote.button", "remote": "rc1", "button": "voice", "pressed": true})"));
  EXPECT_TRUE(env_.sim().observe("rc1")->voice_key_down);
  EXPECT_TRUE(ok(R"({"op": "remote.button", "remote": "rc1", "button": "voice", "pressed": false})"));
  EXPECT_FALSE(env_.sim().observe("rc1")->voice_key_down);
  // Other buttons are the remote's HID input (raw input, raw_input_test.cpp); a button the
  // remote does not have is refused.
  EXPECT_TRUE(ok(R"({"op": "remote.button", "remote": "rc1", "button": "ok", "pressed": true})"));
  EXPECT_NE(error(R"({"op": "remote.button", "remote": "rc1", "button": "page_up", "pressed": true})"), "");

  EXPECT_TRUE(ok(R"({"op": "remote.drop_link", "remote": "rc1", "reachable": false})"));
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host.statuses(), std::vector<int>{0});
  const auto state = call(R"({"op": "remote.state", "remote": "rc1"})");
  EXPECT_EQ(*state.get("deviceId")->as_string(), "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56");
  const auto* s = state.get("state");
  EXPECT_EQ(s->get("linkUp")->as_bool(), false);
  EXPECT_EQ(s->get("inRange")->as_bool(), false);
  EXPECT_EQ(s->get("openDevices")->as_u64(), 1u);
  EXPECT_EQ(*s->get("cccd")->get(kAtvvAudioUuid.to_string())->as_u64(), 1u);
  EXPECT_NE(error(R"({"op": "remote.state", "remote": "nobody"})"), "");
}

TEST_F(BleControlTest, ConfigureChangesTheRemoteAndItsDatabase) {
  EXPECT_TRUE(ok(R"({"op": "remote.configure", "remote": "rc1", "name": "mi rc", "pairedName": "Living room",
                     "battery": 12, "modelNumber": "RC001",
                     "voice": {"protocolVersion": 4, "frameSize": 134, "notificationSize": 20},
                     "database": {"voiceServices": 2, "writeWithoutResponse": false},
                     "pairing": {"basicStatus": 19}})"));
  EXPECT_EQ(env_.sim().remote("rc1")->name, "mi rc");
  EXPECT_EQ(env_.sim().remote("rc1")->battery, 12);
  const auto profile = env_.sim().voice_profile("rc1");
  EXPECT_EQ(profile->protocol_version, 4);
  EXPECT_EQ(profile->frame_size, 134);
  EXPECT_EQ(profile->notification_size, 20);
  auto d = BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world);
  EXPECT_EQ((*d)->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->services.size(), 2u);
  EXPECT_EQ((*d)->get_gatt_services_for_uuid(kDeviceInformationServiceUuid, BluetoothCacheMode::cached)->services.size(),
            1u);
  EXPECT_NE(error(R"({"op": "remote.configure", "remote": "rc1", "voice": {"frameSize": 0}})"), "");
  EXPECT_NE(error(R"({"op": "remote.configure", "remote": "rc1", "database": {"duplicate": "battery"}})"), "");
}

TEST_F(BleControlTest, FailuresAreSetClearedAndReleased) {
  EXPECT_NE(error(R"({"op": "port.fail", "remote": "rc1", "hresult": "0x80004004"})"), "");  // which call?
  EXPECT_TRUE(ok(R"({"op": "port.fail", "call": "BluetoothLEDevice.FromBluetoothAddressAsync",
                     "hresult": "0x80004004", "times": 1})"));
  auto refused = BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Operation aborted (0x80004004)");
  EXPECT_TRUE(BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world));

  EXPECT_TRUE(ok(R"({"op": "system.language", "language": "zh"})"));
  EXPECT_TRUE(ok(R"({"op": "port.fail", "call": "BluetoothLEDevice.FromBluetoothAddressAsync",
                     "hresult": 2147942408, "times": 1})"));
  EXPECT_EQ(BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world).error().text(),
            "内存资源不足，无法处理此命令。 (0x80070008)");

  EXPECT_TRUE(ok(R"({"op": "port.fail", "call": "GattCharacteristic.WriteValueAsync", "gattStatus": 1})"));
  EXPECT_NE(error(R"({"op": "port.fail", "call": "BluetoothLEDevice.Name", "gattStatus": 1})"), "");
  EXPECT_NE(error(R"({"op": "port.fail", "call": "Nothing.At.All", "hang": true})"), "");
  EXPECT_TRUE(ok(R"({"op": "port.clear"})"));
  EXPECT_TRUE(ok(R"({"op": "port.release"})"));
}

TEST_F(BleControlTest, RadioAndDeviceNodes) {
  const auto reply = call(R"({"op": "radio.set", "state": "off"})");
  EXPECT_EQ(*reply.get("state")->as_string(), "off");
  EXPECT_EQ(env_.sim().radio_state(), RadioState::off);
  EXPECT_EQ(env_.world->scenario().adapter.radio, RadioState::off);
  EXPECT_TRUE(ok(R"({"op": "radio.set", "state": "on", "requestAccess": "deniedByUser", "settleMs": 500})"));
  EXPECT_EQ(Radio::request_access(*env_.world).value(), RadioAccessStatus::denied_by_user);
  EXPECT_NE(error(R"({"op": "radio.set", "state": "sideways"})"), "");
  EXPECT_TRUE(ok(R"({"op": "devnodes.set", "bufferSmall": 1, "add": ["BTHLE\\DEV_E4AAEC123456\\again"]})"));
  EXPECT_EQ(cm_get_device_id_list(u"BTHLE", 4096, kCmGetIdListFilterEnumerator, *env_.world).error(), kCrBufferSmall);
}

}  // namespace
}  // namespace quelto::winport
