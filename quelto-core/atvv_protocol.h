#pragma once
// The byte forms of the ATVV voice service (Android TV voice over Bluetooth LE): the
// commands the host writes to the transmit characteristic and the control messages the
// remote notifies. Multi-byte fields are big-endian. Two protocol generations are told
// apart by the remote's version: below 0x0100 ("0.x") and from 0x0100 on ("1.x").

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "quelto-core/atvv_error.h"
#include "quelto-model/link_state.h"

namespace quelto::core {

enum class AtvvCommandKind : std::uint8_t { get_caps = 0, mic_open = 1, mic_close = 2, mic_extend = 3 };

struct AtvvCommand {
  AtvvCommandKind kind = AtvvCommandKind::get_caps;
  // The codec for a 0.x MIC_OPEN, the stream id for a 1.x MIC_CLOSE or MIC_EXTEND.
  std::uint8_t argument = 0;
  // The remote's protocol version from its capabilities (0 for GET_CAPS).
  std::uint16_t version = 0;
};

// The bytes to write, or nothing when the remote's version has no such command
// (MIC_EXTEND before 1.x).
std::optional<std::vector<std::uint8_t>> atvv_control_encode(const AtvvCommand& command);

// --- Control notifications ---

inline constexpr std::uint8_t kAtvvAudioStop = 0x00;
inline constexpr std::uint8_t kAtvvAudioStart = 0x04;
inline constexpr std::uint8_t kAtvvStartSearch = 0x08;
inline constexpr std::uint8_t kAtvvAudioSync = 0x0A;
inline constexpr std::uint8_t kAtvvGetCapsResp = 0x0B;

// The remote asks the host to open the microphone (its voice key went down).
struct AtvvSearch {
  friend bool operator==(const AtvvSearch&, const AtvvSearch&) = default;
};

struct AtvvAudioStart {
  std::uint8_t stream_id = 0;  // 0 when the message is too short to carry one
  std::optional<std::uint8_t> reason;  // the interaction in use
  std::optional<std::uint8_t> codec;   // 2: 16 kHz, anything else 8 kHz

  friend bool operator==(const AtvvAudioStart&, const AtvvAudioStart&) = default;
};

struct AtvvAudioStop {
  friend bool operator==(const AtvvAudioStop&, const AtvvAudioStop&) = default;
};

// The encoder's state to apply before the next frame.
struct AtvvAudioSync {
  std::int16_t predicted = 0;
  std::uint8_t step_index = 0;

  friend bool operator==(const AtvvAudioSync&, const AtvvAudioSync&) = default;
};

struct AtvvUnknown {
  std::uint8_t opcode = 0;

  friend bool operator==(const AtvvUnknown&, const AtvvUnknown&) = default;
};

using AtvvNotification =
    std::variant<model::AtvvCapabilities, AtvvSearch, AtvvAudioStart, AtvvAudioStop, AtvvAudioSync, AtvvUnknown>;

// Reads one control notification; the only error is packet_too_short (empty, or an
// AUDIO_SYNC or GET_CAPS_RESP shorter than its layout).
base::Expected<AtvvNotification, AtvvError> atvv_parse_control(std::span<const std::uint8_t> payload);

}  // namespace quelto::core
