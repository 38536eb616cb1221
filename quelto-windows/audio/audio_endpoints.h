#pragma once
// Listing the audio endpoints: the active render endpoints the worker offers for voice
// (virtual-cable candidates first), their kind for the logs, and the microphones the
// dictation setup looks at.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quelto-model/audio_status.h"
#include "quelto-windows/audio/wasapi_error.h"

namespace quelto::winport {
class World;
}

namespace quelto::windows {

// One active capture endpoint; `is_default` when it is the default capture endpoint of the
// console role (ids compared byte for byte).
using model::CaptureEndpoint;

inline constexpr std::string_view kEndpointKindVirtualCable = "virtual_cable";
inline constexpr std::string_view kEndpointKindBluetooth = "bluetooth";
inline constexpr std::string_view kEndpointKindOther = "other";

// "virtual_cable" by name; else "bluetooth" when the id or the name says so; else "other".
std::string_view classify_endpoint_kind(std::string_view id, std::string_view name);

// Orders the endpoint list: cable candidates first, then by full Unicode lower-cased name,
// byte by byte (a prefix first). True when `a` goes before `b`.
bool compare_audio_endpoints(const model::AudioEndpointEntry& a, const model::AudioEndpointEntry& b);

// The active render endpoints, stably sorted with compare_audio_endpoints. Runs on the
// worker's thread.
AudioResult<std::vector<model::AudioEndpointEntry>> enumerate_render_endpoints(winport::World& world);

// How many render endpoints are disabled, unplugged and not present; `observed` is false
// (and the counts 0) when any step of counting failed.
struct InactiveEndpointCounts {
  bool observed = false;
  std::uint32_t disabled = 0;
  std::uint32_t unplugged = 0;
  std::uint32_t not_present = 0;
};
InactiveEndpointCounts count_inactive_render_endpoints(winport::World& world);

// The active capture endpoints in enumeration order, or the failure's display text. Runs
// on the calling thread, which must have joined a COM apartment.
base::Expected<std::vector<CaptureEndpoint>, std::string> list_capture_endpoints(winport::World& world);

}  // namespace quelto::windows
