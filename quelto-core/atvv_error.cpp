/*
 * Turns the voice core's error values into fixed English texts. An AtvvError of kind voice_session
 * reuses the VoiceSessionError text, and two kinds add their payload (the opcode or the sample
 * rate) to the text.
 */
#include "quelto-core/atvv_error.h"

#include "base/hex.h"

namespace quelto::core {

std::string_view voice_session_error_text(VoiceSessionError e) {
  switch (e) {
    case VoiceSessionError::already_active:
      return "a voice session is already active";
    case VoiceSessionError::audio_outside_stream:
      return "audio arrived outside an active stream";
    case VoiceSessionError::not_streaming:
      return "voice session is not streaming";
    case VoiceSessionError::not_draining:
      return "voice session is not draining";
    case VoiceSessionError::stop_of_another_session:
      return "stream stop belongs to another session";
    case VoiceSessionError::stale_drain:
      return "drain completion belongs to an earlier generation";
  }
  // Reached only for a value outside the enumerators, such as one cast from another integer.
  return "voice session error";
}

std::string atvv_event_error_text(const AtvvError& e) {
  switch (e.kind) {
    case AtvvErrorKind::packet_too_short:
      return "ATVV packet is too short";
    case AtvvErrorKind::unexpected_message: {
      // The opcode byte is written in upper-case hexadecimal after the 0x prefix.
      return "unexpected ATVV message 0x" + base::format_hex(e.message, 2, base::HexCase::upper);
    }
    case AtvvErrorKind::voice_session:
      return std::string(voice_session_error_text(e.session));
    case AtvvErrorKind::capabilities_not_confirmed:
      return "ATVV capabilities are not confirmed";
    case AtvvErrorKind::unsupported_sample_rate:
      // Example: unsupported_rate(8000) reads "ATVV sample rate 8000 Hz is unsupported".
      return "ATVV sample rate " + std::to_string(e.sample_rate) + " Hz is unsupported";
    case AtvvErrorKind::audio_outside_stream:
      return "audio arrived outside an active ATVV stream";
    case AtvvErrorKind::sync_outside_stream:
      return "decoder synchronization arrived outside an active stream";
    case AtvvErrorKind::stop_without_session:
      return "ATVV stream stop arrived without a session";
  }
  // Like the fallback above, reached only for a kind outside the enumerators.
  return "ATVV error";
}

}  // namespace quelto::core
