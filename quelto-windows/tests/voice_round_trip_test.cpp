// A simulated remote streams a tone; the voice core, fed the notifications in the order
// they arrive, gives the tone back within the error of IMA ADPCM. The commands the core
// encodes are the ones the remote understands, for both protocol generations.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelto-core/atvv_protocol.h"
#include "quelto-core/atvv_session.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using core::AtvvCommand;
using core::AtvvCommandKind;
using core::AtvvError;
using core::AtvvEvent;
using Samples = std::vector<std::int16_t>;
using winport::VoiceSource;
using quelto::testing::Host;
using quelto::testing::kRc1Address;
using quelto::testing::ManualWorld;

constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.5;
// ADPCM needs a few dozen samples to adapt its step from rest.
constexpr std::size_t kWarmUp = 400;

// Signal-to-error ratio in dB of decoded PCM from `first` on against the tone, whose sample
// i + `lost` the PCM's sample i is.
double snr_db(const Samples& pcm, std::size_t first = kWarmUp, std::size_t lost = 0) {
  const VoiceSource tone = VoiceSource::tone(kToneHz, kToneAmplitude);
  double signal = 0;
  double error = 0;
  for (std::size_t i = first; i < pcm.size(); ++i) {
    const double want = tone.sample(i + lost, 16000);
    signal += want * want;
    error += (pcm[i] - want) * (pcm[i] - want);
  }
  return 10 * std::log10(signal / std::max(error, 1.0));
}

class VoiceRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.connect();
    ASSERT_TRUE(env_.settle());
    host_.take();
  }

  void configure(const winport::RemoteVoiceProfile& profile) {
    ASSERT_TRUE(env_.sim().set_voice_profile("rc1", profile));
  }

  void send(AtvvCommand command) {
    const auto bytes = core::atvv_control_encode(command);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(host_.write(*bytes), winport::GattCommunicationStatus::success);
    ASSERT_TRUE(env_.settle());
  }

  // Hands everything received so far to the voice core, in arrival order: control
  // notifications give events, audio notifications samples.
  std::vector<AtvvEvent> pump() {
    std::vector<AtvvEvent> events;
    for (const auto& n : host_.take()) {
      if (n.uuid == winport::kAtvvControlUuid) {
        auto event = core::atvv_handle_control(session_, n.bytes);
        EXPECT_TRUE(event) << core::atvv_event_error_text(event.error());
        if (event) events.push_back(*event);
      } else if (n.uuid == winport::kAtvvAudioUuid) {
        auto audio = core::atvv_handle_audio(session_, n.bytes);
        EXPECT_TRUE(audio) << core::atvv_event_error_text(audio.error());
        if (!audio) continue;
        EXPECT_EQ(audio->generation, session_.generation);
        pcm_.insert(pcm_.end(), audio->samples.begin(), audio->samples.end());
      }
    }
    return events;
  }

  template <class E>
  E only_event() {
    const auto events = pump();
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1 || !std::holds_alternative<E>(events[0])) {
      ADD_FAILURE() << "expected one event of the kind asked for";
      return E{};
    }
    return std::get<E>(events[0]);
  }

  void advance(base::Clock::Duration d) {
    env_.clock.advance(d);
    ASSERT_TRUE(env_.settle());
  }

  // GET_CAPS, then the voice key with the tone, then MIC_OPEN: returns the stream's start.
  core::StreamStarted open_stream() {
    if (!session_.capabilities) {
      send({AtvvCommandKind::get_caps, 0, 0});
      const auto confirmed = only_event<core::CapabilitiesConfirmed>();
      EXPECT_EQ(session_.capabilities, confirmed.capabilities);
    }
    env_.sim().press_voice("rc1", VoiceSource::tone(kToneHz, kToneAmplitude));
    EXPECT_TRUE(env_.settle());
    (void)only_event<core::SearchRequested>();
    if (!session_.capabilities) return {};
    send({AtvvCommandKind::mic_open, session_.capabilities->selected_codec, session_.capabilities->version});
    return only_event<core::StreamStarted>();
  }

  // Streams for `duration`, pumping as the frames come.
  void stream_for(base::Clock::Duration duration) {
    for (auto t = base::Clock::Duration::zero(); t < duration; t += 10ms) {
      advance(10ms);
      EXPECT_TRUE(pump().empty());
    }
  }

  ManualWorld env_;
  Host host_{*env_.world, kRc1Address};
  core::AtvvVoiceSession session_;
  Samples pcm_;
};

struct RemoteCase {
  std::string name;
  std::uint16_t version;
  std::uint16_t frame_size;
  std::uint16_t notification_size;  // 0: one frame per notification
};

TEST_F(VoiceRoundTripTest, TheToneComesBackThroughBothProtocolGenerations) {
  const RemoteCase cases[] = {
      {"1.x, frame per notification", 0x0100, 120, 0},
      {"1.x, notifications across frames", 0x0100, 120, 50},
      {"0.x, frame size 134", 0x0004, 134, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = {};
    pcm_.clear();
    winport::RemoteVoiceProfile profile;
    profile.protocol_version = c.version;
    profile.frame_size = c.frame_size;
    profile.notification_size = c.notification_size;
    configure(profile);
    // The remote's counters run on across the cases.
    const auto before = *env_.sim().observe("rc1");

    const core::StreamStarted started = open_stream();
    ASSERT_TRUE(session_.capabilities);
    EXPECT_EQ(session_.capabilities->version, c.version);
    EXPECT_EQ(session_.capabilities->frame_size, c.frame_size);
    EXPECT_EQ(session_.capabilities->sample_rate, 16000u);
    EXPECT_EQ(started.stream_id, env_.sim().observe("rc1")->stream_id);

    stream_for(200ms);
    // MIC_EXTEND exists from 1.x on; the remote only counts it.
    const auto extend = core::atvv_control_encode(
        {AtvvCommandKind::mic_extend, session_.stream_id, session_.capabilities->version});
    if (c.version >= 0x0100) {
      ASSERT_TRUE(extend);
      ASSERT_EQ(host_.write(*extend), winport::GattCommunicationStatus::success);
    } else {
      EXPECT_FALSE(extend);
    }

    // AUDIO_SYNC comes at a frame boundary with the encoder's own state: nothing is lost and
    // the decoder goes on where it was.
    env_.sim().request_audio_sync("rc1");
    advance(20ms);
    const auto events = pump();
    ASSERT_EQ(events.size(), 1u);
    const auto sync = std::get<core::DecoderSynchronized>(events[0]);
    EXPECT_EQ(sync.discarded_bytes, 0u);
    stream_for(200ms);

    send({AtvvCommandKind::mic_close, session_.stream_id, session_.capabilities->version});
    const core::StreamStopped stopped = only_event<core::StreamStopped>();
    EXPECT_EQ(stopped.generation, started.generation);
    EXPECT_EQ(stopped.stream_id, started.stream_id);
    EXPECT_EQ(stopped.discarded_bytes, 0u);
    ASSERT_TRUE(core::atvv_complete_drain(session_, stopped.generation));

    const auto seen = env_.sim().observe("rc1");
    EXPECT_EQ(seen->mic_extends - before.mic_extends, c.version >= 0x0100 ? 1u : 0u);
    EXPECT_EQ(seen->mic_closes - before.mic_closes, 1u);
    EXPECT_FALSE(seen->streaming);
    EXPECT_EQ(pcm_.size(), (seen->frames - before.frames) * 2 * c.frame_size);
    EXPECT_GE(pcm_.size(), 6000u);  // 400 ms of 16 kHz, less the last partial frame
    EXPECT_GT(snr_db(pcm_), 30.0);

    env_.sim().release_voice("rc1");
    ASSERT_TRUE(env_.settle());
    host_.take();
  }
}

TEST_F(VoiceRoundTripTest, AudioSyncBringsTheDecoderBackAfterALostNotification) {
  open_stream();
  stream_for(100ms);
  // One frame's notification never reaches the core: the decoder's state is off from here.
  advance(15ms);
  const auto lost = host_.take();
  ASSERT_EQ(lost.size(), 1u);
  const std::size_t lost_samples = 2 * lost[0].bytes.size();
  const std::size_t loss_at = pcm_.size();
  stream_for(100ms);
  const std::size_t sync_at = pcm_.size();
  EXPECT_LT(snr_db(pcm_, loss_at, lost_samples), 20.0);

  env_.sim().request_audio_sync("rc1");
  advance(15ms);
  const auto events = pump();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::DecoderSynchronized>(events[0]));
  stream_for(200ms);
  EXPECT_GT(pcm_.size(), sync_at + 3000);
  EXPECT_GT(snr_db(pcm_, sync_at, lost_samples), 30.0);
}

TEST_F(VoiceRoundTripTest, EveryStreamStartsFromRestOnBothSides) {
  const core::StreamStarted first = open_stream();
  stream_for(100ms);
  env_.sim().release_voice("rc1");
  ASSERT_TRUE(env_.settle());
  const core::StreamStopped stopped = only_event<core::StreamStopped>();
  ASSERT_TRUE(core::atvv_complete_drain(session_, stopped.generation));
  const Samples first_pcm = std::exchange(pcm_, {});

  const core::StreamStarted second = open_stream();
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_NE(second.stream_id, first.stream_id);
  stream_for(100ms);
  // The same tone from the same encoder and decoder state: the same samples.
  ASSERT_FALSE(first_pcm.empty());
  EXPECT_EQ(pcm_, first_pcm);
}

}  // namespace
}  // namespace quelto::windows
