#pragma once
// Recognising the two ends of the VB-Audio Virtual Cable among the audio endpoints, and the
// order in which render ends are preferred. Names must match one of the cable's fixed
// friendly names byte for byte: no case folding, no trimming. This is deliberately stricter
// than the worker's `is_virtual_cable_candidate` flag, which is not read here.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quelto-model/audio_status.h"

namespace quelto::windows {

inline constexpr std::string_view kCableInputName = "CABLE Input (VB-Audio Virtual Cable)";
inline constexpr std::string_view kCableIn16chName = "CABLE In 16ch (VB-Audio Virtual Cable)";
inline constexpr std::string_view kCableOutputName = "CABLE Output (VB-Audio Virtual Cable)";

// 0 for the primary render name, 1 for the 16-channel render name, none otherwise (the
// capture name included).
std::optional<std::uint8_t> cable_render_rank(std::string_view name);

// At least one render endpoint carries a cable render name.
bool has_cable_render_endpoint(const std::vector<model::AudioEndpointEntry>& render);

// Exactly one capture endpoint carries the cable capture name; several with that name are as
// unusable as none, since the right one cannot be told apart.
bool has_unique_cable_capture(const std::vector<model::CaptureEndpoint>& capture);

// The cable render endpoints, primary name first, then the 16-channel one; endpoints with the
// same name keep the worker's order. May be empty.
std::vector<model::AudioEndpointEntry> rank_cable_candidates(std::vector<model::AudioEndpointEntry> render);

}  // namespace quelto::windows
