// The voice session: the event sequence of a voice press, the rule violations and what each
// leaves behind, framing of the audio notifications, AUDIO_SYNC, drain and reset.

#include "quelto-core/atvv_session.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quelto-core/adpcm.h"
#include "quelto-core/pcm.h"

namespace quelto::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;
using model::VoiceSessionState;

// GET_CAPS_RESP of a 1.x remote with 8 and 16 kHz ADPCM.
Bytes caps_reply(std::uint16_t frame_size = 120) {
  // The frame size is split big-endian over the last two bytes: 120 gives 0x00 0x78, and 4 gives
  // 0x00 0x04.
  return {0x0B, 0x01, 0x00, 0x03, 0x01, static_cast<std::uint8_t>(frame_size >> 8),
          static_cast<std::uint8_t>(frame_size & 0xFF)};
}
// Only codec bit 0x01 is set, so confirming these capabilities selects 8000 Hz, a rate the session
// refuses.
const Bytes kCaps8kOnly = {0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x78};
const Bytes kSearch = {0x08};
const Bytes kStop = {0x00};

// Byte 1 is the reason, which an accepted start copies into capabilities->interaction; byte 2
// names the codec; byte 3 is the remote's stream id.
Bytes start_msg(std::uint8_t stream_id, std::uint8_t codec = 2) { return {0x04, 0x01, codec, stream_id}; }

// Bytes 1 to 3 are never read; the predictor is sent as two's complement big-endian, so -100
// becomes 0xFF 0x9C.
Bytes sync_msg(std::int16_t predicted, std::uint8_t step_index) {
  const auto p = static_cast<std::uint16_t>(predicted);
  return {0x0A, 0x02, 0x00, 0x05, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p & 0xFF), step_index};
}

// A fixed seed gives the same bytes on every run, so the whole and chunked decodes below compare
// identical input; most tests depend only on the length.
Bytes noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

AtvvError session_error(VoiceSessionError e) { return AtvvError::of(e); }

// Every helper drives the one session s_; tests that need a clean start assign s_ = {}.
class AtvvSessionTest : public ::testing::Test {
 protected:
  base::Expected<AtvvEvent, AtvvError> control(const Bytes& b) { return atvv_handle_control(s_, b); }
  base::Expected<DecodedAudio, AtvvError> audio(const Bytes& b) { return atvv_handle_audio(s_, b); }

  // ASSERT_TRUE inside a void helper ends only the helper on failure; the failure is still
  // recorded and the test goes on.
  void confirm(std::uint16_t frame_size = 120) { ASSERT_TRUE(control(caps_reply(frame_size))); }
  void stream(std::uint16_t frame_size = 120, std::uint8_t stream_id = 1) {
    confirm(frame_size);
    ASSERT_TRUE(control(start_msg(stream_id)));
  }
  // Leaves the session draining with generation 1 and no pending bytes, since AUDIO_STOP discards
  // them.
  void drain(std::uint16_t frame_size = 120) {
    stream(frame_size);
    ASSERT_TRUE(control(kStop));
  }
  // On a refusal, records the failure with its error text and returns no samples, so the length
  // checks that follow still run.
  Samples decode(const Bytes& b) {
    auto got = audio(b);
    EXPECT_TRUE(got) << (got ? "" : atvv_event_error_text(got.error()));
    return got ? got->samples : Samples{};
  }

  AtvvVoiceSession s_;
};

TEST_F(AtvvSessionTest, OneVoicePressFromCapabilitiesToDrain) {
  EXPECT_EQ(s_, (AtvvVoiceSession{}));

  // Codec bit 0x02 is set, so codec 2 at 16000 Hz is selected; the interaction byte comes from
  // byte 4 of the reply.
  const model::AtvvCapabilities caps{0x0100, 0x03, 0x01, 120, 2, 16000};
  EXPECT_EQ(*control(caps_reply()), (AtvvEvent{CapabilitiesConfirmed{caps}}));
  EXPECT_EQ(s_.capabilities, caps);
  EXPECT_EQ(*control(kSearch), (AtvvEvent{SearchRequested{}}));

  // Generation 1 is the first accepted start; 7 is byte 3 of the message.
  EXPECT_EQ((*control({0x04, 0x03, 0x02, 0x07})), (AtvvEvent{StreamStarted{1, 7}}));
  EXPECT_EQ(s_.state, VoiceSessionState::streaming);
  EXPECT_TRUE(s_.stream_active);
  EXPECT_EQ(s_.capabilities->interaction, 0x03);  // the start's reason

  const auto chunk = audio(noise(250));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->generation, 1u);
  // Two frames of 120 bytes, two samples per byte: 2 × 120 × 2 = 480, leaving 10 bytes pending.
  EXPECT_EQ(chunk->samples.size(), 480u);
  EXPECT_EQ(s_.decoded_samples, 480u);

  // AUDIO_SYNC drops the 10 pending bytes and reports that count first; the 121 bytes after it
  // make one frame of 240 samples and leave 1 byte.
  EXPECT_EQ(*control(sync_msg(-100, 20)), (AtvvEvent{DecoderSynchronized{10, -100, 20}}));
  EXPECT_EQ(decode(noise(121)).size(), 240u);
  EXPECT_EQ(s_.decoded_samples, 720u);

  // Generation 1, the 1 byte still pending (which the stop discards) and the stream id 7.
  EXPECT_EQ(*control(kStop), (AtvvEvent{StreamStopped{1, 1, 7}}));
  EXPECT_EQ(s_.state, VoiceSessionState::draining);
  EXPECT_TRUE(s_.pending.empty());

  // Completing the drain for generation 1 clears the stream flag, the sample counter and the
  // decoder.
  ASSERT_TRUE(atvv_complete_drain(s_, 1));
  EXPECT_EQ(s_.state, VoiceSessionState::idle);
  EXPECT_FALSE(s_.stream_active);
  EXPECT_EQ(s_.decoded_samples, 0u);
  EXPECT_EQ(s_.decoder, (ImaAdpcmState{}));

  // The next press is a new generation; the stream id is the remote's.
  EXPECT_EQ(*control(start_msg(8)), (AtvvEvent{StreamStarted{2, 8}}));
  EXPECT_EQ(decode(noise(120)).size(), 240u);
}

// The state the session is brought to before the message under test.
enum class Setup { fresh, confirmed, streaming, draining };

// A message the session refuses, or ignores: the session comes out exactly as it went in.
struct UnchangedCase {
  std::string name;
  Setup setup;
  Bytes payload;
  base::Expected<AtvvEvent, AtvvError> expected;
};

// Each refusal must be all-or-nothing; the session is compared as a whole with its defaulted ==.
TEST_F(AtvvSessionTest, RefusalsAndUnknownMessagesLeaveTheSessionAlone) {
  const auto too_short = base::fail(AtvvError::of(AtvvErrorKind::packet_too_short));
  const auto not_confirmed = base::fail(AtvvError::of(AtvvErrorKind::capabilities_not_confirmed));
  const auto sync_outside = base::fail(AtvvError::of(AtvvErrorKind::sync_outside_stream));
  // Unknown opcodes are successes carrying the opcode, even before capabilities, yet still leave
  // the session untouched; refused 8 kHz capabilities do not replace confirmed ones.
  const UnchangedCase cases[] = {
      {"empty", Setup::streaming, {}, too_short},
      {"short sync", Setup::streaming, {0x0A, 0, 0, 0, 0x01, 0x02}, too_short},
      {"short caps", Setup::fresh, {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00}, too_short},
      {"search before caps", Setup::fresh, kSearch, not_confirmed},
      {"start before caps", Setup::fresh, start_msg(1), not_confirmed},
      {"8 kHz caps on a fresh session", Setup::fresh, kCaps8kOnly, base::fail(AtvvError::unsupported_rate(8000))},
      {"8 kHz caps keep the earlier ones", Setup::confirmed, kCaps8kOnly,
       base::fail(AtvvError::unsupported_rate(8000))},
      {"stop without a stream", Setup::confirmed, kStop,
       base::fail(AtvvError::of(AtvvErrorKind::stop_without_session))},
      {"stop while draining", Setup::draining, kStop, base::fail(session_error(VoiceSessionError::not_streaming))},
      {"sync while idle", Setup::confirmed, sync_msg(1, 1), sync_outside},
      {"sync while draining", Setup::draining, sync_msg(1, 1), sync_outside},
      {"unknown 0x05", Setup::streaming, {0x05}, AtvvEvent{UnknownMessage{0x05}}},
      {"unknown 0x0C before caps", Setup::fresh, {0x0C, 0x01}, AtvvEvent{UnknownMessage{0x0C}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = {};
    switch (c.setup) {
      case Setup::fresh:
        break;
      case Setup::confirmed:
        confirm();
        break;
      case Setup::streaming:
        stream();
        (void)decode(noise(10));
        break;
      case Setup::draining:
        drain();
        break;
    }
    const AtvvVoiceSession before = s_;
    const auto got = control(c.payload);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << atvv_event_error_text(got.error());
    }
    EXPECT_EQ(s_, before);
  }
}

// Audio is refused when fresh, when confirmed but idle, and while draining; refused bytes are
// neither buffered nor counted.
TEST_F(AtvvSessionTest, AudioOutsideAStreamIsRefused) {
  const auto outside = AtvvError::of(AtvvErrorKind::audio_outside_stream);
  EXPECT_EQ(audio(noise(120)).error(), outside);
  confirm();
  EXPECT_EQ(audio(noise(120)).error(), outside);
  ASSERT_TRUE(control(start_msg(1)));
  ASSERT_TRUE(control(kStop));
  EXPECT_EQ(audio(noise(120)).error(), outside);
  EXPECT_TRUE(s_.pending.empty());
  EXPECT_EQ(s_.decoded_samples, 0u);
}

TEST_F(AtvvSessionTest, StartWhileAStreamRunsIsRefusedButRestartsTheDecoder) {
  for (const bool draining : {false, true}) {
    SCOPED_TRACE(draining ? "draining" : "streaming");
    s_ = {};
    stream(120, 4);
    (void)decode(noise(130));  // one frame, 10 bytes pending
    ASSERT_NE(s_.decoder, (ImaAdpcmState{}));
    // The sync drops those 10 bytes and waits in pending_sync; the next 10 bytes refill the
    // buffer, so the reset below is seen to clear both.
    ASSERT_TRUE(control(sync_msg(5, 5)));
    ASSERT_TRUE(audio(noise(10)));
    if (draining) {
      ASSERT_TRUE(control(kStop));
    }

    // Refused with already_active, yet the decoder, the pending bytes and the waiting sync are
    // reset, while the state, generation 1 and stream id 4 stay.
    EXPECT_EQ(control(start_msg(5)).error(), session_error(VoiceSessionError::already_active));
    EXPECT_EQ(atvv_event_error_text(control(start_msg(5)).error()), "a voice session is already active");
    EXPECT_TRUE(s_.pending.empty());
    EXPECT_FALSE(s_.pending_sync);
    EXPECT_EQ(s_.decoder, (ImaAdpcmState{}));
    EXPECT_EQ(s_.state, draining ? VoiceSessionState::draining : VoiceSessionState::streaming);
    EXPECT_EQ(s_.generation, 1u);
    EXPECT_EQ(s_.stream_id, 4);
  }
}

// Non-default decoder, bytes and sync are planted directly, to show that an accepted start clears
// each of them.
TEST_F(AtvvSessionTest, AcceptedStartRestartsTheDecoderAndDropsOldBytes) {
  confirm();
  s_.decoder = {40, 1234, false};
  s_.pending = {1, 2, 3};
  s_.pending_sync = AtvvAudioSync{9, 9};
  ASSERT_TRUE(control(start_msg(1)));
  EXPECT_EQ(s_.decoder, (ImaAdpcmState{}));
  EXPECT_TRUE(s_.pending.empty());
  EXPECT_FALSE(s_.pending_sync);
}

// A refused start naming codec 1 still switches the confirmed capabilities to codec 1 at 8000 Hz;
// the state stays idle and the generation stays 0.
TEST_F(AtvvSessionTest, AStartNamingTheEightKilohertzCodecIsRefusedAndTheRateStays) {
  confirm();
  const auto unsupported = AtvvError::unsupported_rate(8000);
  EXPECT_EQ(control(start_msg(1, 1)).error(), unsupported);
  EXPECT_EQ(atvv_event_error_text(unsupported), "ATVV sample rate 8000 Hz is unsupported");
  EXPECT_EQ(s_.capabilities->sample_rate, 8000u);
  EXPECT_EQ(s_.capabilities->selected_codec, 1);
  EXPECT_EQ(s_.state, VoiceSessionState::idle);
  EXPECT_EQ(s_.generation, 0u);
  // A start without a codec keeps the rate; one naming codec 2 brings 16 kHz back.
  EXPECT_EQ((control({0x04}).error()), unsupported);
  EXPECT_EQ(*control(start_msg(3, 2)), (AtvvEvent{StreamStarted{1, 3}}));
  EXPECT_EQ(s_.capabilities->sample_rate, 16000u);

  // New capabilities bring it back too.
  s_ = {};
  confirm();
  EXPECT_EQ(control(start_msg(1, 1)).error(), unsupported);
  confirm();
  // Fresh capabilities restore 16 kHz, and a start of the opcode alone gets stream id 0.
  EXPECT_EQ((*control({0x04})), (AtvvEvent{StreamStarted{1, 0}}));
}

// 250 bytes give two frames (480 samples) and 10 pending; 10 + 109 = 119 is one short of a frame;
// one more byte completes it; 480 + 240 = 720.
TEST_F(AtvvSessionTest, AudioIsCutIntoFramesAndTheRemainderWaits) {
  stream();
  EXPECT_EQ(decode(noise(250)).size(), 480u);
  EXPECT_EQ(s_.pending.size(), 10u);
  EXPECT_EQ(decode(noise(109)).size(), 0u);  // still short of a frame: kept, not refused
  EXPECT_EQ(s_.pending.size(), 119u);
  EXPECT_EQ(decode(noise(1)).size(), 240u);
  EXPECT_EQ(s_.pending.size(), 0u);
  EXPECT_EQ((decode({}).size()), 0u);
  EXPECT_EQ(s_.decoded_samples, 720u);

  // AUDIO_STOP reports what was pending.
  (void)decode(noise(10));
  EXPECT_EQ(*control(kStop), (AtvvEvent{StreamStopped{1, 10, 1}}));
}

TEST_F(AtvvSessionTest, HowTheBytesAreChunkedDoesNotChangeTheSamples) {
  // 1237 bytes are 10 frames of 120 (2400 samples) plus 37 left pending.
  const Bytes bytes = noise(1200 + 37);
  stream();
  const Samples whole = decode(bytes);
  const ImaAdpcmState end = s_.decoder;
  ASSERT_EQ(whole.size(), 2400u);
  // The sizes straddle the 120-byte frame and include single bytes, so any shift of frame
  // boundaries would change the per-frame smoothing and show up in the samples.
  for (const std::size_t chunk : {1u, 7u, 50u, 119u, 120u, 121u, 1000u}) {
    SCOPED_TRACE(chunk);
    s_ = {};
    stream();
    Samples got;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      const Samples part = decode(Bytes(bytes.begin() + at, bytes.begin() + at + n));
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, whole);
    EXPECT_EQ(s_.decoder, end);
    EXPECT_EQ(s_.pending.size(), 37u);
  }
}

TEST_F(AtvvSessionTest, EachFrameIsDecodedThenConditionedOnItsOwn) {
  // Two-byte frames: {0x70, 0x8F} decodes to 11 13 12 -11 and smooths to 11 12 6 -11.
  stream(2);
  // The inner samples are (11 + 26 + 12) >> 2 = 12 and (13 + 24 - 11) >> 2 = 6.
  EXPECT_EQ((decode({0x70, 0x8F})), (Samples{11, 12, 6, -11}));
  // The decoder runs on across frames, smoothing starts afresh in each.
  s_ = {};
  stream(1);
  // With 1-byte frames each frame holds two samples, both edges, so nothing is smoothed.
  EXPECT_EQ((decode({0x70, 0x8F})), (Samples{11, 13, 12, -11}));
  // The session's gain applies: 10^(6/20) = 1.995.
  s_ = {};
  stream(2);
  s_.gain_db = 6.0f;
  // 11 × 1.995 = 21.9 → 22, 12 → 23.9 → 24, 6 → 11.97 → 12, -11 → -22.
  EXPECT_EQ((decode({0x70, 0x8F})), (Samples{22, 24, 12, -22}));
}

TEST_F(AtvvSessionTest, SyncTakesEffectAtTheNextFrameWithTheIndexLimited) {
  stream(2);
  (void)decode({0x70});
  // The sync drops the 1 pending byte and reports it; index 120 is above the table and is used as
  // 88.
  EXPECT_EQ(*control(sync_msg(-100, 120)), (AtvvEvent{DecoderSynchronized{1, -100, 120}}));
  EXPECT_TRUE(s_.pending.empty());
  EXPECT_EQ(s_.decoder, ImaAdpcmState{});  // not before the frame
  // From predictor -100 and index 88: 3995 7719 11104 14181, smoothed inside.
  EXPECT_EQ((decode({0x00, 0x00})), (Samples{3995, 7634, 11027, 14181}));
  EXPECT_EQ(s_.decoder, (ImaAdpcmState{84, 14181, false}));
  EXPECT_FALSE(s_.pending_sync);
  // Applied once only: the next frame goes on from there (index 84, step 22385).
  EXPECT_EQ((decode({0x00, 0x00}).front()), 14181 + (22385 >> 3));
}

// A drain completion counts only while draining and only for the current generation; anything else
// is refused without a change.
TEST_F(AtvvSessionTest, DrainCompletesOnlyForTheCurrentGeneration) {
  EXPECT_EQ(atvv_complete_drain(s_, 0).error(), VoiceSessionError::not_draining);
  drain();
  // Refused while draining, so the generation stays 1 and completing with 2 below is stale.
  ASSERT_TRUE(control(start_msg(2)).error() == session_error(VoiceSessionError::already_active));
  EXPECT_EQ(atvv_complete_drain(s_, 0).error(), VoiceSessionError::stale_drain);
  EXPECT_EQ(atvv_complete_drain(s_, 2).error(), VoiceSessionError::stale_drain);
  EXPECT_EQ(s_.state, VoiceSessionState::draining);
  ASSERT_TRUE(atvv_complete_drain(s_, 1));
  ASSERT_TRUE(control(start_msg(2)));
  (void)decode(noise(120));
  ASSERT_NE(s_.decoder, (ImaAdpcmState{}));
  // Completing while streaming is refused and does not end the stream.
  EXPECT_EQ(atvv_complete_drain(s_, 2).error(), VoiceSessionError::not_draining);
  EXPECT_EQ(s_.state, VoiceSessionState::streaming);
  ASSERT_TRUE(control(kStop));
  EXPECT_EQ(atvv_complete_drain(s_, 1).error(), VoiceSessionError::stale_drain);
  ASSERT_TRUE(atvv_complete_drain(s_, 2));
  EXPECT_EQ(s_.state, VoiceSessionState::idle);
  EXPECT_FALSE(s_.stream_active);
  EXPECT_EQ(s_.decoder, (ImaAdpcmState{}));
  EXPECT_EQ(s_.decoded_samples, 0u);
  // Completion keeps the generation, so the next start becomes 3.
  EXPECT_EQ(s_.generation, 2u);
}

// atvv_stream_stop follows atvv_complete_drain but reports errors as AtvvError.
TEST_F(AtvvSessionTest, StreamStopIsTheDrainCompletionWithTheCoreErrorForm) {
  drain();
  const auto stale = atvv_stream_stop(s_, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), session_error(VoiceSessionError::stale_drain));
  EXPECT_EQ(atvv_event_error_text(stale.error()), "drain completion belongs to an earlier generation");
  ASSERT_TRUE(atvv_stream_stop(s_, 1));
  EXPECT_EQ(s_.state, VoiceSessionState::idle);
  EXPECT_EQ(atvv_stream_stop(s_, 1).error(), session_error(VoiceSessionError::not_draining));
}

// A reset drops everything tied to the stream but keeps the capabilities, the generation, the last
// stream id and the gain.
TEST_F(AtvvSessionTest, ResetEndsTheStreamAndKeepsWhatTheConnectionKnows) {
  stream(120, 9);
  s_.gain_db = 3.0f;
  (void)decode(noise(130));
  ASSERT_TRUE(control(sync_msg(7, 7)));
  ASSERT_TRUE(audio(noise(5)));
  const auto caps = s_.capabilities;

  reset_voice_decoder(s_);
  EXPECT_EQ(s_.state, VoiceSessionState::idle);
  EXPECT_FALSE(s_.stream_active);
  EXPECT_EQ(s_.decoded_samples, 0u);
  EXPECT_FALSE(s_.pending_sync);
  EXPECT_TRUE(s_.pending.empty());
  EXPECT_EQ(s_.decoder, (ImaAdpcmState{}));
  EXPECT_EQ(s_.capabilities, caps);
  EXPECT_EQ(s_.generation, 1u);
  EXPECT_EQ(s_.stream_id, 9);
  EXPECT_EQ(s_.gain_db, 3.0f);
  // Idle again: a stop has no session, a new start is generation 2.
  EXPECT_EQ(control(kStop).error(), AtvvError::of(AtvvErrorKind::stop_without_session));
  // The generation carries on from the kept 1.
  EXPECT_EQ(*control(start_msg(10)), (AtvvEvent{StreamStarted{2, 10}}));
}

TEST_F(AtvvSessionTest, DecodedSampleCountSaturates) {
  stream();
  s_.decoded_samples = std::numeric_limits<std::uint64_t>::max() - 100;
  EXPECT_EQ(decode(noise(120)).size(), 240u);
  // max - 100 + 240 would wrap around; the counter is held at its maximum instead.
  EXPECT_EQ(s_.decoded_samples, std::numeric_limits<std::uint64_t>::max());
}

// New capabilities replace the frame size in mid-stream without ending the stream or dropping the
// bytes already pending.
TEST_F(AtvvSessionTest, NewCapabilitiesMidStreamChangeTheFrameSize) {
  stream(120);
  (void)decode(noise(10));
  ASSERT_TRUE(control(caps_reply(4)));
  EXPECT_EQ(s_.state, VoiceSessionState::streaming);
  // 10 pending + 3 new bytes: three frames of 4, one byte left.
  EXPECT_EQ(decode(noise(3)).size(), 24u);
  EXPECT_EQ(s_.pending.size(), 1u);
  // 1 + 3 = 4 bytes make one frame of 8 samples.
  EXPECT_EQ(decode(noise(3)).size(), 8u);
  EXPECT_TRUE(s_.pending.empty());
}

// The two audio_outside_stream errors, one per kind, have different texts.
TEST(AtvvErrorTextTest, EveryErrorHasItsText) {
  const std::pair<AtvvError, std::string_view> cases[] = {
      {AtvvError::of(AtvvErrorKind::packet_too_short), "ATVV packet is too short"},
      {AtvvError::unexpected(0x0B), "unexpected ATVV message 0x0B"},
      {AtvvError::unexpected(0xA0), "unexpected ATVV message 0xA0"},
      {AtvvError::of(AtvvErrorKind::capabilities_not_confirmed), "ATVV capabilities are not confirmed"},
      {AtvvError::unsupported_rate(8000), "ATVV sample rate 8000 Hz is unsupported"},
      {AtvvError::unsupported_rate(44100), "ATVV sample rate 44100 Hz is unsupported"},
      {AtvvError::of(AtvvErrorKind::audio_outside_stream), "audio arrived outside an active ATVV stream"},
      {AtvvError::of(AtvvErrorKind::sync_outside_stream), "decoder synchronization arrived outside an active stream"},
      {AtvvError::of(AtvvErrorKind::stop_without_session), "ATVV stream stop arrived without a session"},
      {AtvvError::of(VoiceSessionError::already_active), "a voice session is already active"},
      {AtvvError::of(VoiceSessionError::audio_outside_stream), "audio arrived outside an active stream"},
      {AtvvError::of(VoiceSessionError::not_streaming), "voice session is not streaming"},
      {AtvvError::of(VoiceSessionError::not_draining), "voice session is not draining"},
      {AtvvError::of(VoiceSessionError::stop_of_another_session), "stream stop belongs to another session"},
      {AtvvError::of(VoiceSessionError::stale_drain), "drain completion belongs to an earlier generation"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(atvv_event_error_text(error), text);
    // Only voice_session errors carry a session code, and its own text function must agree with
    // the general one.
    if (error.kind == AtvvErrorKind::voice_session) {
      EXPECT_EQ(voice_session_error_text(error.session), text);
    }
  }
}

}  // namespace
}  // namespace quelto::core
