/*
 * Reads audio endpoints through the winport WASAPI wrapper. active_endpoints walks the active
 * collection of one data flow with read_endpoint, and the first failing step becomes a failure
 * labelled with its EnumerationSteps text. enumerate_render_endpoints marks and sorts the render
 * endpoints, list_capture_endpoints flags the default microphone, and
 * count_inactive_render_endpoints only counts endpoints in three inactive states. Each public
 * function creates its own enumerator.
 */
#include "quelto-windows/audio/audio_endpoints.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/unicode.h"
#include "quelto-windows/ble/model_names.h"
#include "winport/audio.h"
#include "winport/world.h"

namespace quelto::windows {

using model::AudioEndpointEntry;
using winport::DataFlow;
using winport::MMDeviceEnumerator;

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// One endpoint of a collection: id and friendly name, each read failing as its own step.
template <class Steps>
AudioResult<std::pair<std::string, std::string>> read_endpoint(const winport::MMDeviceCollection& collection,
                                                               std::uint32_t index, const Steps& steps) {
  // `steps` gives each of the three reads its own label, so a failure names the read that failed.
  auto device = collection.item(index);
  if (!device) return base::fail(wasapi_step_failure(steps.item, device.error()));
  auto id = device->get_id();
  if (!id) return base::fail(wasapi_step_failure(steps.id, id.error()));
  auto name = device->friendly_name();
  if (!name) return base::fail(wasapi_step_failure(steps.name, name.error()));
  return std::pair{std::move(*id), std::move(*name)};
}

struct EnumerationSteps {
  std::string_view create = "创建端点枚举器";
  std::string_view enumerate = "枚举输出端点";
  std::string_view item = "读取输出端点";
  std::string_view id = "读取输出端点标识";
  std::string_view name = "读取输出端点名称";
};

// The active endpoints of `flow` as (id, name) in collection order.
AudioResult<std::vector<std::pair<std::string, std::string>>> active_endpoints(const MMDeviceEnumerator& enumerator,
                                                                               DataFlow flow) {
  const EnumerationSteps steps;
  auto collection = enumerator.enum_audio_endpoints(flow, winport::device_state::active);
  if (!collection) return base::fail(wasapi_step_failure(steps.enumerate, collection.error()));
  auto count = collection->get_count();
  if (!count) return base::fail(wasapi_step_failure(steps.enumerate, count.error()));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto endpoint = read_endpoint(*collection, i, steps);
    // One unreadable endpoint fails the whole list; no partial result is returned.
    if (!endpoint) return base::fail(std::move(endpoint).error());
    out.push_back(std::move(*endpoint));
  }
  return out;
}

}  // namespace

std::string_view classify_endpoint_kind(std::string_view id, std::string_view name) {
  // The cable check runs first, so a cable whose id or name also mentions Bluetooth is still
  // "virtual_cable". ASCII lowering leaves "蓝牙" unchanged, so it is matched byte for byte.
  if (is_virtual_cable_name(name)) return kEndpointKindVirtualCable;
  const std::string lower_id = base::ascii_to_lower(id);
  const std::string lower_name = base::ascii_to_lower(name);
  if (contains(lower_id, "bthenum") || contains(lower_id, "bluetooth") || contains(lower_name, "bluetooth") ||
      contains(lower_name, "蓝牙")) {
    return kEndpointKindBluetooth;
  }
  return kEndpointKindOther;
}

bool compare_audio_endpoints(const AudioEndpointEntry& a, const AudioEndpointEntry& b) {
  // Cable candidates precede the rest whatever their names. Within a group, "Speakers" and
  // "speakers" compare equal, so neither goes first, and the stable_sort in
  // enumerate_render_endpoints keeps their enumeration order.
  if (a.is_virtual_cable_candidate != b.is_virtual_cable_candidate) return a.is_virtual_cable_candidate;
  // std::string compares bytes as unsigned values, a prefix first.
  return base::unicode_to_lower(a.name) < base::unicode_to_lower(b.name);
}

AudioResult<std::vector<AudioEndpointEntry>> enumerate_render_endpoints(winport::World& world) {
  auto enumerator = MMDeviceEnumerator::create(world);
  if (!enumerator) return base::fail(wasapi_step_failure(EnumerationSteps{}.create, enumerator.error()));
  auto endpoints = active_endpoints(*enumerator, DataFlow::render);
  if (!endpoints) return base::fail(std::move(endpoints).error());
  std::vector<AudioEndpointEntry> list;
  list.reserve(endpoints->size());
  for (auto& [id, name] : *endpoints) {
    const bool cable = is_virtual_cable_name(name);
    list.push_back(AudioEndpointEntry{std::move(id), std::move(name), cable});
  }
  std::stable_sort(list.begin(), list.end(), compare_audio_endpoints);
  return list;
}

InactiveEndpointCounts count_inactive_render_endpoints(winport::World& world) {
  auto enumerator = MMDeviceEnumerator::create(world);
  // Without an enumerator the result is the default: observed false and all counts 0.
  if (!enumerator) return {};
  auto count_in = [&](std::uint32_t state) -> std::optional<std::uint32_t> {
    auto collection = enumerator->enum_audio_endpoints(DataFlow::render, state);
    if (!collection) return std::nullopt;
    auto count = collection->get_count();
    if (!count) return std::nullopt;
    return *count;
  };
  const auto disabled = count_in(winport::device_state::disabled);
  const auto unplugged = count_in(winport::device_state::unplugged);
  const auto not_present = count_in(winport::device_state::not_present);
  // All three counts or none: a single failed state query discards the other two.
  if (!disabled || !unplugged || !not_present) return {};
  return InactiveEndpointCounts{true, *disabled, *unplugged, *not_present};
}

base::Expected<std::vector<CaptureEndpoint>, std::string> list_capture_endpoints(winport::World& world) {
  auto enumerator = MMDeviceEnumerator::create(world);
  if (!enumerator) return base::fail(wasapi_step_failure(EnumerationSteps{}.create, enumerator.error()).display_text());

  // Without a default (or its id) no endpoint is the default.
  std::optional<std::string> default_id;
  // A failed default lookup is not an error; default_id stays empty and no endpoint is marked
  // default.
  if (auto device = enumerator->get_default_audio_endpoint(DataFlow::capture, winport::EndpointRole::console)) {
    if (auto id = device->get_id()) default_id = std::move(*id);
  }

  // Unlike the render list this one is not sorted; enumeration order is kept.
  auto endpoints = active_endpoints(*enumerator, DataFlow::capture);
  if (!endpoints) return base::fail(endpoints.error().display_text());
  std::vector<CaptureEndpoint> list;
  list.reserve(endpoints->size());
  for (auto& [id, name] : *endpoints) {
    const bool is_default = default_id && *default_id == id;
    list.push_back(CaptureEndpoint{std::move(id), std::move(name), is_default});
  }
  return list;
}

}  // namespace quelto::windows
