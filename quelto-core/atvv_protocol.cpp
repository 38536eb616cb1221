/*
 * Builds the host's ATVV command bytes and parses the remote's control notifications into typed
 * values. Encoding picks a layout by the remote's version. Parsing switches on the opcode byte and
 * sends capability replies to parse_capabilities, which derives the sample rate and codec.
 */
#include "quelto-core/atvv_protocol.h"

namespace quelto::core {
namespace {

constexpr std::uint16_t kVersion1 = 0x0100;
constexpr std::uint64_t kDefaultFrameSize = 120;

// Reads a big-endian pair, e.g. 0x01 0x00 gives 0x0100; callers check the length first.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// Layout: byte 0 is the opcode, bytes 1-2 the version, 3-4 the codecs and interaction, and 5-6 the
// frame size. A 0.x reply must carry 9 bytes.
base::Expected<AtvvNotification, AtvvError> parse_capabilities(std::span<const std::uint8_t> p) {
  const auto too_short = base::fail(AtvvError::of(AtvvErrorKind::packet_too_short));
  if (p.size() < 7) return too_short;
  model::AtvvCapabilities caps;
  caps.version = be16(p, 1);
  if (caps.version < kVersion1) {
    if (p.size() < 9) return too_short;
    caps.codecs = p[4];  // low byte of the two-byte codec field
    caps.interaction = 0;
  } else {
    caps.codecs = p[3];
    caps.interaction = p[4];
    // Some 1.x remotes send the codecs as two bytes, so the set lands in byte 4.
    if (p[3] == 0 && p.size() >= 9 && (p[4] & 0x03) != 0) {
      caps.codecs = p[4];
      caps.interaction = 0x03;
    }
  }
  caps.frame_size = be16(p, 5);
  if (caps.frame_size == 0) caps.frame_size = kDefaultFrameSize;
  // Bit 0x02 of the codec set picks 16 kHz. Codecs 0x03 give 16000 Hz and codec 2; codecs 0x01
  // give 8000 Hz and codec 1.
  const bool has_16k = (caps.codecs & 0x02) != 0;
  caps.sample_rate = has_16k ? 16000 : 8000;
  caps.selected_codec = has_16k ? 2 : 1;
  return AtvvNotification{caps};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> atvv_control_encode(const AtvvCommand& command) {
  const bool v1 = command.version >= kVersion1;
  switch (command.kind) {
    case AtvvCommandKind::get_caps:
      // Host version 1.0, codecs 0x0003 (ADPCM 8 and 16 kHz), interaction models 0x03.
      return std::vector<std::uint8_t>{0x0A, 0x01, 0x00, 0x00, 0x03, 0x03};
    case AtvvCommandKind::mic_open:
      // A 1.x MIC_OPEN carries no codec; only the 0.x form appends it.
      if (v1) return std::vector<std::uint8_t>{0x0C, 0x00};
      return std::vector<std::uint8_t>{0x0C, 0x00, command.argument};
    case AtvvCommandKind::mic_close:
      // Only a 1.x close names the stream; a 0.x close is the opcode alone.
      if (v1) return std::vector<std::uint8_t>{0x0D, command.argument};
      return std::vector<std::uint8_t>{0x0D};
    case AtvvCommandKind::mic_extend:
      if (v1) return std::vector<std::uint8_t>{0x0E, command.argument};
      return std::nullopt;
  }
  return std::nullopt;
}

base::Expected<AtvvNotification, AtvvError> atvv_parse_control(std::span<const std::uint8_t> p) {
  if (p.empty()) return base::fail(AtvvError::of(AtvvErrorKind::packet_too_short));
  switch (p[0]) {
    case kAtvvAudioStop:
      return AtvvNotification{AtvvAudioStop{}};
    case kAtvvAudioStart: {
      AtvvAudioStart start;
      // Each field is read only if the message reaches it, so a one-byte start keeps stream id 0
      // and has no reason or codec.
      if (p.size() >= 2) start.reason = p[1];
      if (p.size() >= 3) start.codec = p[2];
      if (p.size() >= 4) start.stream_id = p[3];
      return AtvvNotification{start};
    }
    case kAtvvStartSearch:
      return AtvvNotification{AtvvSearch{}};
    case kAtvvAudioSync:
      if (p.size() < 7) return base::fail(AtvvError::of(AtvvErrorKind::packet_too_short));
      // Bytes 4-5 hold the predictor as a signed value (0xFF 0xF0 is -16), and byte 6 holds the
      // step index, unclamped here. Bytes 1-3 are not read.
      return AtvvNotification{AtvvAudioSync{static_cast<std::int16_t>(be16(p, 4)), p[6]}};
    case kAtvvGetCapsResp:
      return parse_capabilities(p);
    default:
      return AtvvNotification{AtvvUnknown{p[0]}};
  }
}

}  // namespace quelto::core
