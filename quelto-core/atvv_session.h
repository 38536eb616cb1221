#pragma once
// One remote's voice session as the link worker sees it: the capabilities the remote
// confirmed, the stream state machine (idle → streaming → draining → idle), the audio bytes
// waiting for a complete frame and the ADPCM decoder. A plain value owned by one worker;
// every operation is a function over it, without threads, locks or I/O.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "quelto-core/adpcm.h"
#include "quelto-core/atvv_error.h"
#include "quelto-core/atvv_protocol.h"
#include "quelto-model/link_state.h"

namespace quelto::core {

struct AtvvVoiceSession {
  // Present once a 16 kHz capability reply was accepted.
  std::optional<model::AtvvCapabilities> capabilities;
  // Audio bytes since the last complete frame (fewer than a frame after each audio call).
  std::vector<std::uint8_t> pending;
  ImaAdpcmState decoder;
  // Grows with every accepted AUDIO_START and is never reset, so stale drains are told apart.
  std::uint64_t generation = 0;
  // Samples produced in the current stream, saturating.
  std::uint64_t decoded_samples = 0;
  model::VoiceSessionState state = model::VoiceSessionState::idle;
  // From an accepted AUDIO_START until the drain completes or the session is reset.
  bool stream_active = false;
  std::uint8_t stream_id = 0;
  float gain_db = 0.0f;
  // An AUDIO_SYNC waiting for the next frame.
  std::optional<AtvvAudioSync> pending_sync;

  friend bool operator==(const AtvvVoiceSession&, const AtvvVoiceSession&) = default;
};

// --- Events of control notifications ---

struct CapabilitiesConfirmed {
  model::AtvvCapabilities capabilities;
  friend bool operator==(const CapabilitiesConfirmed&, const CapabilitiesConfirmed&) = default;
};

struct SearchRequested {
  friend bool operator==(const SearchRequested&, const SearchRequested&) = default;
};

struct StreamStarted {
  std::uint64_t generation = 0;
  std::uint8_t stream_id = 0;
  friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
};

struct StreamStopped {
  std::uint64_t generation = 0;
  std::uint64_t discarded_bytes = 0;
  std::uint8_t stream_id = 0;
  friend bool operator==(const StreamStopped&, const StreamStopped&) = default;
};

struct DecoderSynchronized {
  std::uint64_t discarded_bytes = 0;
  std::int16_t predicted = 0;
  std::uint8_t step_index = 0;
  friend bool operator==(const DecoderSynchronized&, const DecoderSynchronized&) = default;
};

struct UnknownMessage {
  std::uint8_t opcode = 0;
  friend bool operator==(const UnknownMessage&, const UnknownMessage&) = default;
};

using AtvvEvent = std::variant<CapabilitiesConfirmed, SearchRequested, StreamStarted, StreamStopped,
                               DecoderSynchronized, UnknownMessage>;

// Samples of one audio notification: 16 kHz mono, tagged with the stream's generation.
// Empty while the notifications have not completed a frame.
struct DecodedAudio {
  std::vector<std::int16_t> samples;
  std::uint64_t generation = 0;
};

// Parses and applies one notification of the control characteristic.
base::Expected<AtvvEvent, AtvvError> atvv_handle_control(AtvvVoiceSession& session,
                                                         std::span<const std::uint8_t> payload);

// Applies one notification of the audio characteristic: cuts complete frames of the
// capability frame size off the pending bytes, decodes and conditions them.
base::Expected<DecodedAudio, AtvvError> atvv_handle_audio(AtvvVoiceSession& session,
                                                          std::span<const std::uint8_t> payload);

// The render worker finished draining the stream of `generation`: back to idle.
base::Expected<void, VoiceSessionError> atvv_complete_drain(AtvvVoiceSession& session, std::uint64_t generation);

// The same step as the link worker calls it after the render worker ended the stream; the
// error comes as an AtvvError so that the worker reports it like every other core error.
base::Expected<void, AtvvError> atvv_stream_stop(AtvvVoiceSession& session, std::uint64_t generation);

// Ends any stream (disconnection, interruption, failure paths). Capabilities, generation,
// stream id and gain stay.
void reset_voice_decoder(AtvvVoiceSession& session);

}  // namespace quelto::core
