#pragma once
// A render stream opened through the port the way the voice output does (16 kHz mono
// 16-bit, shared mode with conversion, the device period as buffer duration), and the
// endpoint names of the scenarios of the tests.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "winport/audio.h"

namespace quelto::testing {

inline constexpr std::string_view kSpeakers = "Speakers";
inline constexpr std::string_view kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
inline constexpr std::string_view kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";

winport::WaveFormat voice_format();
inline constexpr std::uint32_t kVoiceFlags =
    winport::stream_flags::autoconvert_pcm | winport::stream_flags::src_default_quality;

// A render stream on one endpoint.
struct RenderStream {
  winport::AudioClient client;
  winport::AudioRenderClient render;

  static winport::WinResult<RenderStream> open(winport::World& w, std::string_view id,
                                               const winport::WaveFormat& format = voice_format(),
                                               std::uint32_t flags = kVoiceFlags);

  // GetBuffer, copy, ReleaseBuffer.
  winport::WinResult<void> write(std::span<const std::int16_t> samples) const;

  std::uint32_t padding() const { return client.get_current_padding().value(); }
};

// `n` samples rising from `from` in steps of 7.
std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from = 1);

}  // namespace quelto::testing
