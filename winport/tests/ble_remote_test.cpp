// The simulated remote's own behaviour, on a manual clock: the capability reply, the voice
// key, the audio stream and its pace, AUDIO_SYNC, the stop, and the link.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "winport/sim/sim_adpcm.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::Bytes;
using quelto::testing::Host;
using quelto::testing::kRc1Address;
using quelto::testing::ManualWorld;
using quelto::testing::Notification;

// Raw byte sequences the host writes or expects back. The tests compare them byte for byte.
const Bytes kGetCaps = {0x0A, 0x01, 0x00, 0x00, 0x03, 0x03};
const Bytes kMicOpen = {0x0C, 0x00};
const Bytes kStartSearch = {0x08};
const Bytes kAudioStop = {0x00};

// Decodes IMA ADPCM as the program does: high nibble first, from a given state.
struct Decoder {
  // Predictor and index persist across decode calls, so a stream split over several calls decodes
  // as one. Tests read them afterwards to compare with AUDIO_SYNC.
  int predictor = 0;
  int index = 0;
  std::vector<std::int16_t> decode(const Bytes& bytes) {
    std::vector<std::int16_t> out;
    for (std::uint8_t b : bytes) {
      // Each byte yields two 4-bit codes, high nibble first.
      for (int code : {b >> 4, b & 0xF}) {
        const int s = detail::kImaStepTable[index];
        // The difference is step/8, plus step, step/2 and step/4 for bits 2, 1 and 0. For example,
        // step 7 with code 7 gives 0 + 7 + 3 + 1 = 11.
        int diff = s >> 3;
        if (code & 4) diff += s;
        if (code & 2) diff += s >> 1;
        if (code & 1) diff += s >> 2;
        // Bit 3 makes the difference negative. The sum is clamped to the 16-bit sample range.
        predictor = std::clamp((code & 8) ? predictor - diff : predictor + diff, -32768, 32767);
        // The next step index depends only on the low three bits and is kept within 0..88.
        index = std::clamp(index + detail::kImaIndexTable[code & 7], 0, 88);
        out.push_back(static_cast<std::int16_t>(predictor));
      }
    }
    return out;
  }
};

// Joins the audio payloads in arrival order and drops every other notification.
Bytes audio_bytes(const std::vector<Notification>& ns) {
  Bytes out;
  for (const auto& n : ns) {
    if (n.uuid == kAtvvAudioUuid) out.insert(out.end(), n.bytes.begin(), n.bytes.end());
  }
  return out;
}

// One entry per audio notification, holding its payload size.
std::vector<std::size_t> audio_sizes(const std::vector<Notification>& ns) {
  std::vector<std::size_t> out;
  for (const auto& n : ns) {
    if (n.uuid == kAtvvAudioUuid) out.push_back(n.bytes.size());
  }
  return out;
}

// Control payloads only, in arrival order.
std::vector<Bytes> control_of(const std::vector<Notification>& ns) {
  std::vector<Bytes> out;
  for (const auto& n : ns) {
    if (n.uuid == kAtvvControlUuid) out.push_back(n.bytes);
  }
  return out;
}

// Each test starts with a connected host and nothing pending. SetUp discards whatever connecting
// produced. host_ is declared after env_ so that it is built from an existing world.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.connect();
    ASSERT_TRUE(env_.settle());
    host_.take();
  }

  // ASSERT inside a void helper ends only the helper, not the test.
  void configure(RemoteVoiceProfile profile) { ASSERT_TRUE(env_.sim().set_voice_profile("rc1", profile)); }

  // Presses the voice key with a tone and opens the microphone; returns AUDIO_START.
  Bytes open_stream(Bytes mic_open = kMicOpen) {
    env_.sim().press_voice("rc1", VoiceSource::tone(440, 0.5));
    EXPECT_TRUE(env_.settle());
    // Pressing the key must give exactly one control notification. The microphone write must then
    // give one more, which is returned; on failure an empty value is returned.
    EXPECT_EQ(host_.take_control(), std::vector<Bytes>{kStartSearch});
    host_.write(std::move(mic_open));
    EXPECT_TRUE(env_.settle());
    auto control = host_.take_control();
    EXPECT_EQ(control.size(), 1u);
    return control.empty() ? Bytes{} : control[0];
  }

  // settle after every clock step, so whatever is due by the new time has been delivered before
  // the checks.
  void advance(base::Clock::Duration d) {
    env_.clock.advance(d);
    ASSERT_TRUE(env_.settle());
  }

  ManualWorld env_;
  Host host_{*env_.world, kRc1Address};
};

// The two protocol versions answer the same request with differently shaped replies. The remote
// counts both requests. The first write recorded on transmit is the request itself.
TEST_F(RemoteTest, AnswersTheCapabilityRequestInTheFormOfItsVersion) {
  struct Case {
    std::uint16_t version;
    std::uint16_t frame_size;
    Bytes reply;
  };
  const Case cases[] = {
      {0x0100, 120, {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x78, 0x00, 0x00}},
      {0x0004, 134, {0x0B, 0x00, 0x04, 0x00, 0x03, 0x00, 0x86, 0x00, 0x14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    RemoteVoiceProfile p;
    p.protocol_version = c.version;
    p.frame_size = c.frame_size;
    configure(p);
    EXPECT_EQ(host_.write(kGetCaps), GattCommunicationStatus::success);
    ASSERT_TRUE(env_.settle());
    EXPECT_EQ(host_.take_control(), std::vector<Bytes>{c.reply});
  }
  EXPECT_EQ(env_.sim().observe("rc1")->capability_requests, 2u);
  EXPECT_EQ(env_.sim().writes("rc1", kAtvvTransmitUuid).front(), (GattWriteRecord{kGetCaps, false}));
}

// With answers_capabilities off, the request produces no notification of any kind.
TEST_F(RemoteTest, ARemoteThatDoesNotAnswerSendsNothing) {
  RemoteVoiceProfile p;
  p.answers_capabilities = false;
  configure(p);
  host_.write(kGetCaps);
  ASSERT_TRUE(env_.settle());
  EXPECT_TRUE(host_.take().empty());
}

// Half a second after the press there is still only the start-search notification: the key is down
// and nothing streams.
TEST_F(RemoteTest, VoiceKeyDownSendsStartSearchAndNothingElseUntilTheMicrophoneOpens) {
  env_.sim().press_voice("rc1", VoiceSource::tone(440));
  advance(500ms);
  EXPECT_EQ(host_.take_control(), std::vector<Bytes>{kStartSearch});
  EXPECT_TRUE(env_.sim().observe("rc1")->voice_key_down);
  EXPECT_FALSE(env_.sim().observe("rc1")->streaming);
}

// 150 ms gives 10 frames of 120 bytes. 14 ms more reaches 164 ms, short of the 11th frame's 165
// ms, and the last 1 ms delivers it.
TEST_F(RemoteTest, MicOpenStartsAStreamPacedAtSixteenKilohertz) {
  // 120 bytes of ADPCM are 240 samples: one frame every 15 ms.
  EXPECT_EQ(open_stream(), (Bytes{0x04, 0x01, 0x02, 0x01}));
  advance(150ms);
  EXPECT_EQ(audio_sizes(host_.take()), std::vector<std::size_t>(10, 120));
  advance(14ms);
  EXPECT_TRUE(host_.take().empty());
  advance(1ms);
  EXPECT_EQ(audio_sizes(host_.take()), std::vector<std::size_t>{120});
  EXPECT_EQ(env_.sim().observe("rc1")->frames, 11u);
}

// 300 ms is 20 frames: 2400 bytes, which is 4800 samples. The first 400 samples are left out of
// the comparison. Requiring over 20 dB means the signal power must exceed 100 times the error
// power.
TEST_F(RemoteTest, FramesHaveNoHeaderAndDecodeToWhatTheMicrophoneHeard) {
  open_stream();
  advance(300ms);
  const Bytes audio = audio_bytes(host_.take());
  ASSERT_EQ(audio.size(), 20u * 120);
  Decoder decoder;
  const auto pcm = decoder.decode(audio);
  const VoiceSource source = VoiceSource::tone(440, 0.5);
  double error = 0;
  double signal = 0;
  for (std::size_t i = 400; i < pcm.size(); ++i) {
    error += std::pow(pcm[i] - source.sample(i, 16000), 2);
    signal += std::pow(source.sample(i, 16000), 2);
  }
  EXPECT_GT(10 * std::log10(signal / error), 20.0);
}

// 150 ms at one frame per 30 ms gives 5 frames.
TEST_F(RemoteTest, AnOlderRemoteStreamsTheCodecMicOpenAskedFor) {
  RemoteVoiceProfile p;
  p.protocol_version = 0x0004;
  configure(p);
  // 0.x MIC_OPEN names the codec; codec 1 is 8 kHz: one 120-byte frame every 30 ms.
  EXPECT_EQ(open_stream({0x0C, 0x00, 0x01}), (Bytes{0x04, 0x01, 0x01, 0x01}));
  advance(150ms);
  EXPECT_EQ(audio_sizes(host_.take()).size(), 5u);
}

// The expected value is built with four bytes and then cut to the configured length. The last byte
// equals the stream number, which reaches 4 in the fourth loop. Releasing and draining between
// loops ends each stream.
TEST_F(RemoteTest, AudioStartIsOneToFourBytes) {
  for (std::uint8_t length = 1; length <= 4; ++length) {
    SCOPED_TRACE(static_cast<int>(length));
    RemoteVoiceProfile p;
    p.audio_start_length = length;
    p.interaction = 0x03;
    configure(p);
    Bytes expected = {0x04, 0x03, 0x02, length};
    expected.resize(length);
    EXPECT_EQ(open_stream(), expected);
    env_.sim().release_voice("rc1");
    ASSERT_TRUE(env_.settle());
    host_.take();
  }
}

// 30 ms is two frames, 240 bytes: four 50-byte notifications and 40 bytes left over. Releasing the
// key sends the 40, then AUDIO_STOP.
TEST_F(RemoteTest, NotificationSizesAreIndependentOfTheFrameSize) {
  RemoteVoiceProfile p;
  p.frame_size = 120;
  p.notification_size = 50;
  configure(p);
  open_stream();
  advance(30ms);  // two frames: 240 bytes
  EXPECT_EQ(audio_sizes(host_.take()), (std::vector<std::size_t>{50, 50, 50, 50}));
  env_.sim().release_voice("rc1");
  ASSERT_TRUE(env_.settle());
  // What is left goes out before AUDIO_STOP.
  const auto rest = host_.take();
  ASSERT_EQ(rest.size(), 2u);
  // Comparing against its own bytes checks only that the first leftover notification is audio.
  EXPECT_EQ(rest[0], (Notification{kAtvvAudioUuid, Bytes(rest[0].bytes)}));
  EXPECT_EQ(rest[0].bytes.size(), 40u);
  EXPECT_EQ(rest[1], (Notification{kAtvvControlUuid, kAudioStop}));
}

// After AUDIO_STOP, another 100 ms delivers nothing.
TEST_F(RemoteTest, ReleasingTheKeyStopsTheStreamWithAudioStop) {
  open_stream();
  advance(45ms);
  host_.take();
  env_.sim().release_voice("rc1");
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host_.take_control(), std::vector<Bytes>{kAudioStop});
  advance(100ms);
  EXPECT_TRUE(host_.take().empty());
  const auto o = env_.sim().observe("rc1");
  EXPECT_FALSE(o->streaming);
  EXPECT_FALSE(o->voice_key_down);
}

// The key is held for 300 ms, but the clock jumps a whole second. Exactly 20 frames still arrive,
// with AUDIO_STOP last, so the release happens at its due time.
TEST_F(RemoteTest, AHeldKeyIsReleasedOnTimeEvenWhenTimeJumps) {
  env_.sim().press_voice("rc1", VoiceSource::tone(440), 300ms);
  host_.write(kMicOpen);
  ASSERT_TRUE(env_.settle());
  host_.take();
  advance(1s);
  const auto got = host_.take();
  EXPECT_EQ(audio_sizes(got).size(), 20u);  // 300 ms of 15 ms frames
  EXPECT_EQ(control_of(got), std::vector<Bytes>{kAudioStop});
  EXPECT_EQ(got.back(), (Notification{kAtvvControlUuid, kAudioStop}));
}

// Two extends and one close are counted. Only the close produces a notification.
TEST_F(RemoteTest, MicCloseStopsTheStreamAndMicExtendIsRecorded) {
  open_stream();
  host_.write({0x0E, 0x01});
  host_.write({0x0E, 0x01});
  host_.write({0x0D, 0x01});
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host_.take_control(), std::vector<Bytes>{kAudioStop});
  const auto o = env_.sim().observe("rc1");
  EXPECT_EQ(o->mic_extends, 2u);
  EXPECT_EQ(o->mic_closes, 1u);
  EXPECT_FALSE(o->streaming);
  EXPECT_TRUE(o->voice_key_down);  // the key itself is still held
}

// After three frames the test decoder holds the same state as the remote's encoder. The requested
// sync must come before the next frame, with the predictor sent high byte first as 16 bits, then
// the index.
TEST_F(RemoteTest, AudioSyncCarriesTheEncoderStateBeforeTheNextFrame) {
  open_stream();
  advance(45ms);  // three frames
  const Bytes first = audio_bytes(host_.take());
  Decoder decoder;
  decoder.decode(first);
  env_.sim().request_audio_sync("rc1");
  advance(15ms);
  const auto got = host_.take();
  ASSERT_EQ(got.size(), 2u);
  const auto p = static_cast<std::uint16_t>(decoder.predictor);
  EXPECT_EQ(got[0], (Notification{kAtvvControlUuid,
                                  {0x0A, 0x02, 0x00, 0x03, static_cast<std::uint8_t>(p >> 8),
                                   static_cast<std::uint8_t>(p & 0xFF), static_cast<std::uint8_t>(decoder.index)}}));
  EXPECT_EQ(got[1].uuid, kAtvvAudioUuid);
  EXPECT_EQ(env_.sim().observe("rc1")->audio_syncs, 1u);
}

// Both streams open with the same tone. Identical first frames show the encoder restarts from
// rest, while the stream number goes from 1 to 2.
TEST_F(RemoteTest, EachStreamStartsTheEncoderFromRestWithANewStreamId) {
  const Bytes start1 = open_stream();
  advance(15ms);
  const Bytes frame1 = audio_bytes(host_.take());
  env_.sim().release_voice("rc1");
  ASSERT_TRUE(env_.settle());
  host_.take();
  const Bytes start2 = open_stream();
  advance(15ms);
  EXPECT_EQ(audio_bytes(host_.take()), frame1);
  EXPECT_EQ(start1[3], 1);
  EXPECT_EQ(start2[3], 2);
}

// After this drop the host sees status 0, audio stops, and the remote stays out of reach until
// set_in_range. Its next write then reconnects and reports 1.
TEST_F(RemoteTest, ADroppedLinkReportsStatusZeroAndEndsTheStream) {
  open_stream();
  env_.sim().drop_link("rc1", false);
  advance(100ms);
  EXPECT_EQ(host_.statuses(), std::vector<int>{0});
  EXPECT_TRUE(audio_bytes(host_.take()).empty());
  EXPECT_FALSE(env_.sim().observe("rc1")->streaming);
  EXPECT_FALSE(env_.sim().observe("rc1")->link_up);
  // Out of range, the next over-the-air step fails; back in range it reconnects.
  EXPECT_EQ(host_.write(kGetCaps), GattCommunicationStatus::unreachable);
  env_.sim().set_in_range("rc1", true);
  EXPECT_EQ(host_.write(kGetCaps), GattCommunicationStatus::success);
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host_.statuses(), (std::vector<int>{0, 1}));
}

// After this kind of drop, pressing the voice key alone restores the link. The host sees 0 then 1,
// followed by the start-search notification.
TEST_F(RemoteTest, TheVoiceKeyBringsABondedRemoteBackWhileItsHostHoldsIt) {
  env_.sim().drop_link("rc1", true);
  ASSERT_TRUE(env_.settle());
  env_.sim().press_voice("rc1", VoiceSource::silence());
  ASSERT_TRUE(env_.settle());
  EXPECT_EQ(host_.statuses(), (std::vector<int>{0, 1}));
  EXPECT_EQ(host_.take_control(), std::vector<Bytes>{kStartSearch});
}

}  // namespace
}  // namespace quelto::winport
