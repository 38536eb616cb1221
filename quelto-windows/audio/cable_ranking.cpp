/*
 * Picks the VB-Audio cable endpoints out of the worker's lists by exact friendly name.
 * cable_render_rank orders the two render names, and the other functions filter, test or sort by
 * that rank.
 */
#include "quelto-windows/audio/cable_ranking.h"

#include <algorithm>

namespace quelto::windows {

std::optional<std::uint8_t> cable_render_rank(std::string_view name) {
  // Exact comparison: a lower-cased or trimmed variant of the name gets no rank.
  if (name == kCableInputName) return 0;
  if (name == kCableIn16chName) return 1;
  return std::nullopt;
}

bool has_cable_render_endpoint(const std::vector<model::AudioEndpointEntry>& render) {
  return std::any_of(render.begin(), render.end(),
                     [](const model::AudioEndpointEntry& e) { return cable_render_rank(e.name).has_value(); });
}

bool has_unique_cable_capture(const std::vector<model::CaptureEndpoint>& capture) {
  return std::count_if(capture.begin(), capture.end(),
                       [](const model::CaptureEndpoint& e) { return e.name == kCableOutputName; }) == 1;
}

std::vector<model::AudioEndpointEntry> rank_cable_candidates(std::vector<model::AudioEndpointEntry> render) {
  // Non-cable entries are erased first, so the comparator's dereferences of cable_render_rank
  // always hold a value.
  std::erase_if(render, [](const model::AudioEndpointEntry& e) { return !cable_render_rank(e.name).has_value(); });
  // Stable: endpoints of the same name stay in the worker's order.
  std::stable_sort(render.begin(), render.end(),
                   [](const model::AudioEndpointEntry& a, const model::AudioEndpointEntry& b) {
                     return *cable_render_rank(a.name) < *cable_render_rank(b.name);
                   });
  return render;
}

}  // namespace quelto::windows
