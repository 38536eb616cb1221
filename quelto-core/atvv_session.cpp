/*
 * Applies one remote's ATVV notifications to an AtvvVoiceSession value. atvv_handle_control parses
 * a control message and sends it to a handler that checks and updates the session, then returns an
 * event. atvv_handle_audio cuts audio bytes into frames of the confirmed frame size, decodes each
 * with the session's ADPCM state and conditions it with the session gain. Audio is accepted only
 * between an accepted AUDIO_START and AUDIO_STOP. The session returns to idle once a drain of the
 * current generation completes, or when reset_voice_decoder runs.
 */
#include "quelto-core/atvv_session.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "quelto-core/pcm.h"
#include "base/saturating.h"

namespace quelto::core {
namespace {

using model::VoiceSessionState;

constexpr std::uint32_t kVoiceSampleRate = 16000;

base::Unexpected<AtvvError> error(AtvvErrorKind kind) { return base::fail(AtvvError::of(kind)); }
base::Unexpected<AtvvError> error(VoiceSessionError e) { return base::fail(AtvvError::of(e)); }

// Returns the number of dropped bytes so that stop and sync events can report them.
std::uint64_t discard_pending(AtvvVoiceSession& s) {
  const std::uint64_t count = s.pending.size();
  s.pending.clear();
  return count;
}

// Leaves low_nibble_first alone, so the nibble order survives every restart.
void zero_decoder(AtvvVoiceSession& s) {
  s.decoder.step_index = 0;
  s.decoder.predictor = 0;
}

base::Expected<AtvvEvent, AtvvError> on_capabilities(AtvvVoiceSession& s, const model::AtvvCapabilities& caps) {
  // An 8 kHz-only remote is refused; an earlier confirmed record stays.
  if (caps.sample_rate != kVoiceSampleRate) return base::fail(AtvvError::unsupported_rate(caps.sample_rate));
  s.capabilities = caps;
  return AtvvEvent{CapabilitiesConfirmed{caps}};
}

base::Expected<AtvvEvent, AtvvError> on_audio_start(AtvvVoiceSession& s, const AtvvAudioStart& start) {
  if (!s.capabilities) return error(AtvvErrorKind::capabilities_not_confirmed);
  // What the start names stays in the capabilities even when the start is refused below.
  if (start.reason) s.capabilities->interaction = *start.reason;
  if (start.codec) {
    s.capabilities->selected_codec = *start.codec;
    // Any codec other than 2 means 8 kHz, which the check below refuses.
    s.capabilities->sample_rate = *start.codec == 2 ? 16000 : 8000;
  }
  if (s.capabilities->sample_rate != kVoiceSampleRate) {
    return base::fail(AtvvError::unsupported_rate(s.capabilities->sample_rate));
  }
  // The remote's encoder starts from rest at every AUDIO_START.
  s.pending_sync.reset();
  s.pending.clear();
  zero_decoder(s);
  // The resets above run before this check. A start during a stream therefore still empties the
  // pending bytes and zeroes the decoder, while the error leaves state, generation and stream id
  // unchanged.
  if (s.state != VoiceSessionState::idle) return error(VoiceSessionError::already_active);
  // The new generation tags every DecodedAudio of this stream and must match its drain.
  ++s.generation;
  s.stream_id = start.stream_id;
  s.decoded_samples = 0;
  s.state = VoiceSessionState::streaming;
  s.stream_active = true;
  return AtvvEvent{StreamStarted{s.generation, s.stream_id}};
}

base::Expected<AtvvEvent, AtvvError> on_audio_stop(AtvvVoiceSession& s) {
  // A stop after draining began passes this check and drops the pending bytes, then fails with
  // not_streaming.
  if (!s.stream_active) return error(AtvvErrorKind::stop_without_session);
  const std::uint64_t discarded = discard_pending(s);
  s.pending_sync.reset();
  if (s.state != VoiceSessionState::streaming) return error(VoiceSessionError::not_streaming);
  s.state = VoiceSessionState::draining;
  return AtvvEvent{StreamStopped{s.generation, discarded, s.stream_id}};
}

base::Expected<AtvvEvent, AtvvError> on_audio_sync(AtvvVoiceSession& s, const AtvvAudioSync& sync) {
  if (s.state != VoiceSessionState::streaming) return error(AtvvErrorKind::sync_outside_stream);
  // The sync belongs to the next frame boundary; a partial frame before it is lost.
  const std::uint64_t discarded = discard_pending(s);
  s.pending_sync = sync;
  return AtvvEvent{DecoderSynchronized{discarded, sync.predicted, sync.step_index}};
}

// Cuts every complete frame of `frame_size` bytes off pending + payload, in order, and hands
// it to `on_frame`; the remainder stays pending. Whole frames inside the payload are not
// copied.
template <class OnFrame>
void split_atvv_frames(std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> payload,
                       std::size_t frame_size, OnFrame&& on_frame) {
  if (pending.size() >= frame_size) {
    // Only after new capabilities shrank the frame size mid-stream: the plain way.
    pending.insert(pending.end(), payload.begin(), payload.end());
    std::size_t offset = 0;
    // The loop stops once fewer than frame_size bytes remain past offset; the erase then keeps
    // only that tail.
    for (; pending.size() - offset >= frame_size; offset += frame_size) {
      on_frame(std::span<const std::uint8_t>(pending).subspan(offset, frame_size));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return;
  }
  // Example: with frame 120, pending 100 and payload 250, taking 20 completes one frame from
  // pending. One whole frame of payload then goes out as a view, and the last 110 bytes become
  // pending.
  if (!pending.empty()) {
    const std::size_t take = std::min(frame_size - pending.size(), payload.size());
    pending.insert(pending.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(take));
    payload = payload.subspan(take);
    // The payload was too small to complete the frame and is now fully absorbed.
    if (pending.size() < frame_size) return;
    on_frame(std::span<const std::uint8_t>(pending));
    pending.clear();
  }
  while (payload.size() >= frame_size) {
    on_frame(payload.first(frame_size));
    payload = payload.subspan(frame_size);
  }
  pending.assign(payload.begin(), payload.end());
}

}  // namespace

base::Expected<AtvvEvent, AtvvError> atvv_handle_control(AtvvVoiceSession& session,
                                                         std::span<const std::uint8_t> payload) {
  auto parsed = atvv_parse_control(payload);
  if (!parsed) return base::fail(parsed.error());
  return std::visit(
      [&session](const auto& n) -> base::Expected<AtvvEvent, AtvvError> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, model::AtvvCapabilities>) {
          return on_capabilities(session, n);
        } else if constexpr (std::is_same_v<N, AtvvSearch>) {
          // Search requests are passed on only from a remote with confirmed capabilities.
          if (!session.capabilities) return error(AtvvErrorKind::capabilities_not_confirmed);
          return AtvvEvent{SearchRequested{}};
        } else if constexpr (std::is_same_v<N, AtvvAudioStart>) {
          return on_audio_start(session, n);
        } else if constexpr (std::is_same_v<N, AtvvAudioStop>) {
          return on_audio_stop(session);
        } else if constexpr (std::is_same_v<N, AtvvAudioSync>) {
          return on_audio_sync(session, n);
        } else {
          static_assert(std::is_same_v<N, AtvvUnknown>);
          return AtvvEvent{UnknownMessage{n.opcode}};
        }
      },
      *parsed);
}

base::Expected<DecodedAudio, AtvvError> atvv_handle_audio(AtvvVoiceSession& session,
                                                          std::span<const std::uint8_t> payload) {
  // Audio is refused while draining as well as while idle.
  if (session.state != VoiceSessionState::streaming) return error(AtvvErrorKind::audio_outside_stream);
  if (!session.capabilities) return error(AtvvErrorKind::capabilities_not_confirmed);
  // Parsed capabilities never carry 0; a record filled in by hand falls back the same way.
  const std::size_t frame_size =
      session.capabilities->frame_size == 0 ? 120 : static_cast<std::size_t>(session.capabilities->frame_size);

  DecodedAudio out;
  out.generation = session.generation;
  // Counts frames ahead so the output is sized once. Pending 100 plus payload 250 at frame size
  // 120 gives 2 frames, or 480 samples.
  const std::size_t frames = (session.pending.size() + payload.size()) / frame_size;
  if (frames == 0) {
    // Too few bytes for a frame: the payload only waits in pending, and the result has no samples.
    session.pending.insert(session.pending.end(), payload.begin(), payload.end());
    return out;
  }
  out.samples.resize(frames * frame_size * 2);
  // One buffer of frame_size * 2 samples serves every frame, matching the size ima_adpcm_decode_to
  // requires.
  std::vector<std::int16_t> decoded(frame_size * 2);
  std::size_t written = 0;
  split_atvv_frames(session.pending, payload, frame_size, [&](std::span<const std::uint8_t> frame) {
    // A sync replaces the decoder state just before the first frame decoded after it. Its step
    // index is clamped to 88 because the parser passes it on unchecked.
    if (session.pending_sync) {
      session.decoder.predictor = session.pending_sync->predicted;
      session.decoder.step_index = std::min(session.pending_sync->step_index, kImaMaxStepIndex);
      session.pending_sync.reset();
    }
    ima_adpcm_decode_to(session.decoder, frame, decoded);
    // Conditioning runs per frame, so the first and last sample of each frame skip the smoothing
    // filter.
    condition_pcm_to(decoded, session.gain_db, std::span<std::int16_t>(out.samples).subspan(written, decoded.size()));
    written += decoded.size();
  });
  session.decoded_samples = base::saturating_add(session.decoded_samples, out.samples.size());
  return out;
}

base::Expected<void, VoiceSessionError> atvv_complete_drain(AtvvVoiceSession& session, std::uint64_t generation) {
  // State is checked before generation, so a call in any other state reports not_draining even for
  // a stale generation.
  if (session.state != VoiceSessionState::draining) return base::fail(VoiceSessionError::not_draining);
  if (generation != session.generation) return base::fail(VoiceSessionError::stale_drain);
  session.state = VoiceSessionState::idle;
  session.stream_active = false;
  session.decoded_samples = 0;
  zero_decoder(session);
  return {};
}

base::Expected<void, AtvvError> atvv_stream_stop(AtvvVoiceSession& session, std::uint64_t generation) {
  auto done = atvv_complete_drain(session, generation);
  // Carries the VoiceSessionError inside an AtvvError of kind voice_session.
  if (!done) return error(done.error());
  return {};
}

void reset_voice_decoder(AtvvVoiceSession& session) {
  // Unlike a completed drain, this works from any state and also drops pending bytes and any
  // waiting sync.
  session.state = VoiceSessionState::idle;
  session.stream_active = false;
  session.decoded_samples = 0;
  session.pending_sync.reset();
  session.pending.clear();
  zero_decoder(session);
}

}  // namespace quelto::core
