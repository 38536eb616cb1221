#pragma once
// The WASAPI audio worker's published state, the render endpoints it offers and the capture
// endpoints (microphones) it lists.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "quelto-model/enum_schema.h"

namespace quelto::model {

enum class AudioPhase : std::uint8_t { unconfigured, ready, streaming, draining, failed, unsupported };

inline constexpr std::array<std::string_view, 6> kAudioPhaseNames = {"unconfigured", "ready",  "streaming",
                                                                      "draining",     "failed", "unsupported"};
inline constexpr std::array<std::string_view, 6> kAudioPhaseDebugNames = {
    "Unconfigured", "Ready", "Streaming", "Draining", "Failed", "Unsupported"};

std::string_view wire_name(AudioPhase p);
std::string_view debug_name(AudioPhase p);

// ready, streaming, draining: the worker can play voice.
bool is_audio_ready_phase(AudioPhase p);

struct AudioSnapshot {
  AudioPhase phase = AudioPhase::unconfigured;
  std::optional<std::string> selected_endpoint_id;
  std::optional<std::string> selected_endpoint_name;
  std::uint64_t queued_samples = 0;
  std::uint64_t submitted_samples = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const AudioSnapshot&, const AudioSnapshot&) = default;
};

// One render endpoint.
struct AudioEndpointEntry {
  std::string id;
  std::string name;
  bool is_virtual_cable_candidate = false;

  friend bool operator==(const AudioEndpointEntry&, const AudioEndpointEntry&) = default;
};

// One active capture endpoint (a microphone). `is_default`: the id equals, byte for byte, the
// id of the default capture endpoint for the console role.
struct CaptureEndpoint {
  std::string id;
  std::string name;
  bool is_default = false;

  friend bool operator==(const CaptureEndpoint&, const CaptureEndpoint&) = default;
};

// Debug rendering: `AudioSnapshot { phase: Unconfigured, selectedEndpointId: None, ... }`.
std::string debug_text(const AudioSnapshot& s);

// JSON forms: every member always present, an absent optional written null.
namespace json = base::json;

constexpr auto json_schema(json::Type<AudioPhase>) { return enum_schema<AudioPhase>("AudioPhase", kAudioPhaseNames); }

constexpr auto json_schema(json::Type<AudioSnapshot>) {
  using T = AudioSnapshot;
  return json::record<T>("AudioSnapshot", json::required("phase", &T::phase),
                         json::optional("selectedEndpointId", &T::selected_endpoint_id),
                         json::optional("selectedEndpointName", &T::selected_endpoint_name),
                         json::required("queuedSamples", &T::queued_samples),
                         json::required("submittedSamples", &T::submitted_samples),
                         json::required("generation", &T::generation), json::optional("lastError", &T::last_error));
}

constexpr auto json_schema(json::Type<AudioEndpointEntry>) {
  using T = AudioEndpointEntry;
  return json::record<T>("AudioEndpointEntry", json::required("id", &T::id), json::required("name", &T::name),
                         json::required("isVirtualCableCandidate", &T::is_virtual_cable_candidate));
}

constexpr auto json_schema(json::Type<CaptureEndpoint>) {
  using T = CaptureEndpoint;
  return json::record<T>("CaptureEndpoint", json::required("id", &T::id), json::required("name", &T::name),
                         json::required("is_default", &T::is_default));
}

}  // namespace quelto::model
