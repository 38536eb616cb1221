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

// Sends one control line to the world and parses its one-line JSON reply. ok and error each pick a
// single field out of that reply.
class BleControlTest : public ::testing::Test {
 protected:
  base::json::Value call(std::string_view line) {
    // An unparsable reply records a failure and is replaced by a default Value.
    auto reply = base::json::parse(env_.world->handle_control_line(line));
    EXPECT_TRUE(reply);
    return reply ? *reply : base::json::Value();
  }
  bool ok(std::string_view line) {
    const auto reply = call(line);
    const auto* ok = reply.get("ok");
    // True only for a reply whose ok field is present and true.
    return ok != nullptr && ok->as_bool() == true;
  }
  std::string error(std::string_view line) {
    const auto reply = call(line);
    const auto* e = reply.get("error");
    // Empty when the reply has no string error field, so tests detect an error with EXPECT_NE
    // against empty.
    return e != nullptr && e->is_string() ? *e->as_string() : "";
  }

  ManualWorld env_;
};

TEST_F(BleControlTest, VoiceHoldsTheKeyForTheGivenTimeWhileStreamingATone) {
  Host host(*env_.world, kRc1Address);
  host.connect();
  // The reply reports the hold it will apply, here the 60 ms asked for.
  const auto reply = call(R"({"op": "remote.voice", "remote": "rc1", "ms": 60, "toneHz": 440})");
  EXPECT_EQ(reply.get("holdMs")->as_u64(), 60u);
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host.take_control(), std::vector<Bytes>{{0x08}});
  // The hold is counted from this write, as AHeldPressComesUpAtItsLimit checks by delaying the
  // write.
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
    // Writes the value's bytes in host order, which matches WAV's little-endian fields on a
    // little-endian host.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts the 36 header bytes after it plus the data: 36 + 8000 * 2 = 16036.
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    // This is a 16-byte fmt chunk: format 1 (PCM), one channel, 16000 Hz, 32000 bytes a second
    // (16000 * 2), two bytes a frame and 16 bits.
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
  // holdMs follows the file's length: 8000 samples / 16000 Hz = 500 ms.
  EXPECT_EQ(reply.get("holdMs")->as_u64(), 500u);
  EXPECT_NE(error(R"({"op": "remote.voice", "remote": "rc1", "wav": "/nonexistent.wav"})"), "");
  EXPECT_NE(error(R"({"op": "remote.voice", "remote": "rc1", "wav": "voice.wav"})"), "");  // relative
  EXPECT_NE(error(R"({"op": "remote.voice", "remote": "rc1", "toneHz": 440})"), "");  // no length
}

// The press a test releases itself: the key stays down, streaming, for as long as the clock
// runs, until the release; a second press while it is down and a release while it is up are
// refused. Nothing here waits in real time: the clock moves only when the test moves it.
TEST_F(BleControlTest, AHeldPressStreamsUntilItIsReleased) {
  Host host(*env_.world, kRc1Address);
  host.connect();
  EXPECT_NE(error(R"({"op": "remote.voice_release", "remote": "rc1"})"), "");  // never pressed
  const auto reply = call(R"({"op": "remote.voice_press", "remote": "rc1", "toneHz": 440})");
  // Without limitMs, the press gets a 60000 ms limit.
  EXPECT_EQ(reply.get("limitMs")->as_u64(), 60000u);
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host.take_control(), std::vector<Bytes>{{0x08}});
  const std::string again = error(R"({"op": "remote.voice_press", "remote": "rc1", "toneHz": 440})");
  // The second press is refused with this exact text, and the key stays down.
  EXPECT_EQ(again, "remote.voice_press: the voice key of \"rc1\" is down already");

  host.write({0x0C, 0x00});
  // Well past any hold a test would give, and short of the limit.
  env_.clock.advance(30s);
  ASSERT_TRUE(env_.settle());
  auto got = host.take();
  ASSERT_EQ(got.size(), 1u + 2000u);  // AUDIO_START and 30 s of 15 ms frames
  EXPECT_EQ(got.front().bytes[0], 0x04);
  // The last item is still an audio frame, not a stop, so streaming goes on until the release.
  EXPECT_EQ(got.back().uuid, kAtvvAudioUuid);
  EXPECT_TRUE(env_.sim().observe("rc1")->voice_key_down);
  EXPECT_TRUE(env_.sim().observe("rc1")->streaming);

  EXPECT_TRUE(ok(R"({"op": "remote.voice_release", "remote": "rc1"})"));
  ASSERT_TRUE(env_.settle());
  got = host.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.back().bytes, Bytes{0x00});  // AUDIO_STOP
  EXPECT_FALSE(env_.sim().observe("rc1")->voice_key_down);
  // A second release is refused and reports the key as not down.
  EXPECT_EQ(error(R"({"op": "remote.voice_release", "remote": "rc1"})"),
            "remote.voice_release: the voice key of \"rc1\" is not down");

  // Released, the key can be pressed again.
  EXPECT_TRUE(ok(R"({"op": "remote.voice_press", "remote": "rc1"})"));
  EXPECT_TRUE(ok(R"({"op": "remote.voice_release", "remote": "rc1"})"));
}

// A press its test never releases comes up at its limit, counted from the microphone's
// opening as a timed hold is, with the frames heard by then; the late release says so.
TEST_F(BleControlTest, AHeldPressComesUpAtItsLimit) {
  Host host(*env_.world, kRc1Address);
  host.connect();
  EXPECT_TRUE(ok(R"({"op": "remote.voice_press", "remote": "rc1", "toneHz": 440, "limitMs": 90})"));
  ASSERT_TRUE(env_.settle());
  env_.clock.advance(60ms);  // the host is slow to open the microphone
  host.write({0x0C, 0x00});
  env_.clock.advance(60ms);
  ASSERT_TRUE(env_.settle());
  // 120 ms after the press the key is still down, so the 90 ms limit did not start at the press.
  // It runs out 90 ms after the write, at the 30 ms step below.
  EXPECT_TRUE(env_.sim().observe("rc1")->voice_key_down);
  env_.clock.advance(30ms);
  ASSERT_TRUE(env_.settle());
  const auto got = host.take();
  // take_control is not called here, so the count starts with one more item than in the tests
  // above. The 90 ms give 90 / 15 = 6 frames.
  ASSERT_EQ(got.size(), 1u + 1u + 6u + 1u);  // START_SEARCH, AUDIO_START, 90 ms of frames, AUDIO_STOP
  EXPECT_EQ(got.back().bytes, Bytes{0x00});
  EXPECT_FALSE(env_.sim().observe("rc1")->voice_key_down);
  EXPECT_EQ(error(R"({"op": "remote.voice_release", "remote": "rc1"})"),
            "remote.voice_release: the voice key of \"rc1\" is not down: it came up at the end of its time limit");
}

// No Host is connected here. Each line is checked for its exact error text, and the range check
// rejects both 0 and 3600001, the values just outside 1..3600000.
TEST_F(BleControlTest, AHeldPressRefusesWhatItCannotPlay) {
  const struct {
    std::string line;
    std::string error;
  } refused[] = {
      {R"({"op": "remote.voice_press", "remote": "rc1", "limitMs": 0})",
       R"(remote.voice_press: "limitMs" must be an integer 1..3600000)"},
      {R"({"op": "remote.voice_press", "remote": "rc1", "limitMs": 3600001})",
       R"(remote.voice_press: "limitMs" must be an integer 1..3600000)"},
      {R"({"op": "remote.voice_press", "remote": "rc1", "wav": "voice.wav"})",  // relative
       R"(remote.voice_press: "wav" must be an absolute path)"},
      {R"({"op": "remote.voice_press", "remote": "rc1", "wav": "/nonexistent.wav"})",
       "remote.voice_press: cannot open /nonexistent.wav"},
      {R"({"op": "remote.voice_press", "remote": "rc1", "wav": "/nonexistent.wav", "toneHz": 440})",
       R"(remote.voice_press: give "toneHz" or "wav", not both)"},
      {R"({"op": "remote.voice_press", "remote": "nobody"})", R"(no remote "nobody")"},
      {R"({"op": "remote.voice_release", "remote": "nobody"})", R"(no remote "nobody")"},
  };
  // The failing line is streamed into the assertion message.
  for (const auto& c : refused) EXPECT_EQ(error(c.line), c.error) << c.line;
  // Nothing of it pressed the key.
  EXPECT_FALSE(env_.sim().observe("rc1")->voice_key_down);
}

TEST_F(BleControlTest, ButtonsDropLinkAndState) {
  Host host(*env_.world, kRc1Address);
  host.connect();
  // A voice button press or release sets voice_key_down at once, with no settle needed.
  EXPECT_TRUE(ok(R"({"op": "remote.button", "remote": "rc1", "button": "voice", "pressed": true})"));
  EXPECT_TRUE(env_.sim().observe("rc1")->voice_key_down);
  EXPECT_TRUE(ok(R"({"op": "remote.button", "remote": "rc1", "button": "voice", "pressed": false})"));
  EXPECT_FALSE(env_.sim().observe("rc1")->voice_key_down);
  // Other buttons are the remote's HID input (raw input, raw_input_test.cpp); a button the
  // remote does not have is refused.
  EXPECT_TRUE(ok(R"({"op": "remote.button", "remote": "rc1", "button": "ok", "pressed": true})"));
  EXPECT_NE(error(R"({"op": "remote.button", "remote": "rc1", "button": "page_up", "pressed": true})"), "");

  // With reachable false the link drops and the remote leaves range. The host then records one
  // status change.
  EXPECT_TRUE(ok(R"({"op": "remote.drop_link", "remote": "rc1", "reachable": false})"));
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host.statuses(), std::vector<int>{0});
  const auto state = call(R"({"op": "remote.state", "remote": "rc1"})");
  EXPECT_EQ(*state.get("deviceId")->as_string(), "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56");
  const auto* s = state.get("state");
  EXPECT_EQ(s->get("linkUp")->as_bool(), false);
  EXPECT_EQ(s->get("inRange")->as_bool(), false);
  // One device is still open, and the subscription on the audio characteristic is still recorded
  // as 1 after the drop.
  EXPECT_EQ(s->get("openDevices")->as_u64(), 1u);
  EXPECT_EQ(*s->get("cccd")->get(kAtvvAudioUuid.to_string())->as_u64(), 1u);
  EXPECT_NE(error(R"({"op": "remote.state", "remote": "nobody"})"), "");
}

// One configure call sets the remote's names and battery, the voice profile and the shape of its
// GATT database. The checks read each value back through the sim and through the port.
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
  // voiceServices 2 puts two voice services in the cached database, while the device information
  // service stays single.
  EXPECT_EQ((*d)->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->services.size(), 2u);
  EXPECT_EQ((*d)->get_gatt_services_for_uuid(kDeviceInformationServiceUuid, BluetoothCacheMode::cached)->services.size(),
            1u);
  // A zero frameSize is refused, and so is a database with duplicate set to battery.
  EXPECT_NE(error(R"({"op": "remote.configure", "remote": "rc1", "voice": {"frameSize": 0}})"), "");
  EXPECT_NE(error(R"({"op": "remote.configure", "remote": "rc1", "database": {"duplicate": "battery"}})"), "");
}

TEST_F(BleControlTest, FailuresAreSetClearedAndReleased) {
  EXPECT_NE(error(R"({"op": "port.fail", "remote": "rc1", "hresult": "0x80004004"})"), "");  // which call?
  EXPECT_TRUE(ok(R"({"op": "port.fail", "call": "BluetoothLEDevice.FromBluetoothAddressAsync",
                     "hresult": "0x80004004", "times": 1})"));
  // With times 1 only the next matching call fails, and the call after it succeeds.
  auto refused = BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Operation aborted (0x80004004)");
  EXPECT_TRUE(BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world));

  // After switching to zh, the error text comes out in Chinese.
  EXPECT_TRUE(ok(R"({"op": "system.language", "language": "zh"})"));
  // The hresult may be given as a decimal: 2147942408 is 0x80070008, the code that ends the
  // expected text.
  EXPECT_TRUE(ok(R"({"op": "port.fail", "call": "BluetoothLEDevice.FromBluetoothAddressAsync",
                     "hresult": 2147942408, "times": 1})"));
  EXPECT_EQ(BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env_.world).error().text(),
            "内存资源不足，无法处理此命令。 (0x80070008)");

  // A GATT status is accepted for a characteristic write but refused for BluetoothLEDevice.Name. A
  // call the world does not know is refused as well.
  EXPECT_TRUE(ok(R"({"op": "port.fail", "call": "GattCharacteristic.WriteValueAsync", "gattStatus": 1})"));
  EXPECT_NE(error(R"({"op": "port.fail", "call": "BluetoothLEDevice.Name", "gattStatus": 1})"), "");
  EXPECT_NE(error(R"({"op": "port.fail", "call": "Nothing.At.All", "hang": true})"), "");
  EXPECT_TRUE(ok(R"({"op": "port.clear"})"));
  EXPECT_TRUE(ok(R"({"op": "port.release"})"));
}

TEST_F(BleControlTest, RadioAndDeviceNodes) {
  const auto reply = call(R"({"op": "radio.set", "state": "off"})");
  // The reply echoes the new state, and both the sim and the scenario's adapter record it.
  EXPECT_EQ(*reply.get("state")->as_string(), "off");
  EXPECT_EQ(env_.sim().radio_state(), RadioState::off);
  EXPECT_EQ(env_.world->scenario().adapter.radio, RadioState::off);
  // requestAccess decides what Radio::request_access answers, and settleMs is accepted alongside
  // it.
  EXPECT_TRUE(ok(R"({"op": "radio.set", "state": "on", "requestAccess": "deniedByUser", "settleMs": 500})"));
  EXPECT_EQ(Radio::request_access(*env_.world).value(), RadioAccessStatus::denied_by_user);
  EXPECT_NE(error(R"({"op": "radio.set", "state": "sideways"})"), "");
  // bufferSmall 1 makes the next device id list call fail with kCrBufferSmall even with a 4096
  // buffer, and add adds one more node id.
  EXPECT_TRUE(ok(R"({"op": "devnodes.set", "bufferSmall": 1, "add": ["BTHLE\\DEV_E4AAEC123456\\again"]})"));
  EXPECT_EQ(cm_get_device_id_list(u"BTHLE", 4096, kCmGetIdListFilterEnumerator, *env_.world).error(), kCrBufferSmall);
}

}  // namespace
}  // namespace quelto::winport
