#pragma once
// Status records of the key input: the raw-input listener, the key gate with the
// button-mapping engine behind it, the elevated key helpers, the Q5 remote's device state
// and the edges of the shortcut capture.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "quelto-model/enum_schema.h"
#include "quelto-model/key_code.h"
#include "quelto-model/remote_button.h"

namespace quelto::model {

enum class RawInputPhase : std::uint8_t { stopped, starting, ready, awaiting, failed, unsupported };

inline constexpr std::array<std::string_view, 6> kRawInputPhaseNames = {"stopped",  "starting", "ready",
                                                                         "awaiting", "failed",   "unsupported"};
inline constexpr std::array<std::string_view, 6> kRawInputPhaseDebugNames = {
    "Stopped", "Starting", "Ready", "Awaiting", "Failed", "Unsupported"};

std::string_view wire_name(RawInputPhase p);
std::string_view debug_name(RawInputPhase p);

// The raw-input listener's published state.
struct RawInputStatus {
  RawInputPhase phase = RawInputPhase::stopped;
  std::uint32_t matched_device_count = 0;
  std::uint64_t raw_event_count = 0;
  std::uint64_t semantic_edge_count = 0;
  std::optional<RemoteButton> last_button;
  std::optional<bool> last_is_pressed;
  std::vector<RemoteButton> active_buttons;  // held now; written as [] when none
  std::optional<std::string> last_error;

  friend bool operator==(const RawInputStatus&, const RawInputStatus&) = default;
};

// A button-mapping engine's status with the key gate's flags and counters.
struct KeyGateStatus {
  bool enabled = false;
  bool gate_active = false;
  bool listener_active = false;
  std::uint64_t swallowed_edges = 0;
  std::uint64_t leaked_downs = 0;
  std::uint64_t fired_gestures = 0;
  std::optional<FiredGesture> last_fired;
  std::optional<std::string> last_error;

  friend bool operator==(const KeyGateStatus&, const KeyGateStatus&) = default;
};

// An elevated key helper's status; `phase` is the helper's state word.
struct KeyHelperStatus {
  bool running = false;
  std::string phase;
  std::string detail;
  std::uint64_t reports = 0;

  friend bool operator==(const KeyHelperStatus&, const KeyHelperStatus&) = default;
};

// Whether a Q5 remote is paired and connected. Handed out as a value tree, so it is
// written with its members sorted: {"connected":..,"paired":..}.
struct Q5DeviceStatus {
  bool paired = false;
  bool connected = false;

  friend bool operator==(const Q5DeviceStatus&, const Q5DeviceStatus&) = default;
};

// One key edge seen by the shortcut capture (payload of "shortcut-capture-edge").
struct ShortcutCaptureEdge {
  KeyCode key = KeyCode{};
  bool is_pressed = false;

  friend bool operator==(const ShortcutCaptureEdge&, const ShortcutCaptureEdge&) = default;
};

// JSON forms: every member always present, an absent optional written null.
namespace json = base::json;

constexpr auto json_schema(json::Type<RawInputPhase>) {
  return enum_schema<RawInputPhase>("RawInputPhase", kRawInputPhaseNames);
}

constexpr auto json_schema(json::Type<RawInputStatus>) {
  using T = RawInputStatus;
  return json::record<T>("RawInputStatus", json::required("phase", &T::phase),
                         json::required("matchedDeviceCount", &T::matched_device_count),
                         json::required("rawEventCount", &T::raw_event_count),
                         json::required("semanticEdgeCount", &T::semantic_edge_count),
                         json::optional("lastButton", &T::last_button),
                         json::optional("lastIsPressed", &T::last_is_pressed),
                         json::required("activeButtons", &T::active_buttons),
                         json::optional("lastError", &T::last_error));
}

constexpr auto json_schema(json::Type<KeyGateStatus>) {
  using T = KeyGateStatus;
  return json::record<T>("KeyGateStatus", json::required("enabled", &T::enabled),
                         json::required("gateActive", &T::gate_active),
                         json::required("listenerActive", &T::listener_active),
                         json::required("swallowedEdges", &T::swallowed_edges),
                         json::required("leakedDowns", &T::leaked_downs),
                         json::required("firedGestures", &T::fired_gestures),
                         json::optional("lastFired", &T::last_fired), json::optional("lastError", &T::last_error));
}

constexpr auto json_schema(json::Type<KeyHelperStatus>) {
  using T = KeyHelperStatus;
  return json::record<T>("KeyHelperStatus", json::required("running", &T::running),
                         json::required("phase", &T::phase), json::required("detail", &T::detail),
                         json::required("reports", &T::reports));
}

constexpr auto json_schema(json::Type<Q5DeviceStatus>) {
  using T = Q5DeviceStatus;
  return json::record<T>("Q5DeviceStatus", json::required("paired", &T::paired),
                         json::required("connected", &T::connected));
}

constexpr auto json_schema(json::Type<ShortcutCaptureEdge>) {
  using T = ShortcutCaptureEdge;
  return json::record<T>("ShortcutCaptureEdge", json::required("key", &T::key),
                         json::required("isPressed", &T::is_pressed));
}

}  // namespace quelto::model
