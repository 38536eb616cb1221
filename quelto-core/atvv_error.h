#pragma once
// The voice core's errors and their texts. The core logs nothing: the link worker turns an
// error into its connection's lastError text with atvv_event_error_text.

#include <cstdint>
#include <string>
#include <string_view>

namespace quelto::core {

// A rule of the voice session's state machine that a call broke.
enum class VoiceSessionError : std::uint8_t {
  already_active,
  audio_outside_stream,
  not_streaming,
  not_draining,
  stop_of_another_session,
  stale_drain,
};

std::string_view voice_session_error_text(VoiceSessionError e);

enum class AtvvErrorKind : std::uint8_t {
  packet_too_short,
  unexpected_message,  // `message`: the opcode byte
  voice_session,       // `session`
  capabilities_not_confirmed,
  unsupported_sample_rate,  // `sample_rate`: Hz
  audio_outside_stream,
  sync_outside_stream,
  stop_without_session,
};

struct AtvvError {
  AtvvErrorKind kind = AtvvErrorKind::packet_too_short;
  std::uint8_t message = 0;
  std::uint32_t sample_rate = 0;
  VoiceSessionError session = VoiceSessionError::already_active;

  static AtvvError of(AtvvErrorKind kind) { return {kind}; }
  static AtvvError unexpected(std::uint8_t opcode) { return {AtvvErrorKind::unexpected_message, opcode}; }
  static AtvvError unsupported_rate(std::uint32_t hz) { return {AtvvErrorKind::unsupported_sample_rate, 0, hz}; }
  static AtvvError of(VoiceSessionError e) { return {AtvvErrorKind::voice_session, 0, 0, e}; }

  friend bool operator==(const AtvvError&, const AtvvError&) = default;
};

std::string atvv_event_error_text(const AtvvError& e);

}  // namespace quelto::core
