/*
 * Declares the records behind the runtime-snapshot reply, the diagnostic report and the front
 * end's diagnostic event, each with defaulted memberwise equality and a json_schema overload
 * giving its JSON keys in write order. DiagnosticReport nests one section record per subsystem,
 * and build_diagnostic_report fills those sections from a RuntimeSnapshot and a SendInputStatus.
 * Several sections mirror a status record from the included headers with the text-bearing members
 * dropped. The schemas nest: the report's schema refers to each section's schema, so a key renamed
 * in a section changes the report's JSON as well.
 */
#pragma once
// The diagnostics records the application writes and reads: the runtime snapshot reply
// (the platform's record with the application's version), the diagnostic report (a
// reduced, text-free copy of it for support reports) and the front end's diagnostic event.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "quelto-model/audio_status.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"
#include "quelto-model/remote_button.h"
#include "quelto-model/runtime_snapshot.h"

namespace quelto::model {

// The result of `get_runtime_snapshot`: {"appVersion", "platform"}, encoded straight from
// the platform's record (the main window polls it every second).
struct AppRuntimeSnapshot {
  // Written under appVersion beside the platform record, which is encoded as a nested object
  // through its own schema.
  std::string app_version;
  RuntimeSnapshot platform;

  // The defaulted comparison compares app_version and then platform, so RuntimeSnapshot needs its
  // own equality operator for this to compile.
  friend bool operator==(const AppRuntimeSnapshot&, const AppRuntimeSnapshot&) = default;
};

// --- The diagnostic report -------------------------------------------------------------
// Every error text becomes a presence flag; names, models, battery, endpoint identity, held
// buttons and the last gesture are left out, so the report never carries user data.

struct PlatformReadiness {
  // All flags default to false, so a default-built record reports no subsystem as ready until
  // build_diagnostic_report sets a flag.
  bool windows_api_available = false;
  bool ble_scan_available = false;
  bool ble_voice_ready = false;
  bool wasapi_ready = false;
  bool raw_input_ready = false;
  bool send_input_ready = false;

  friend bool operator==(const PlatformReadiness&, const PlatformReadiness&) = default;
};

struct ConnectionDiagnostics {
  ConnectionPhase phase = ConnectionPhase::idle;
  // When this is false, sample_rate and frame_size are left empty and are written as null.
  bool capabilities_confirmed = false;
  std::optional<std::uint32_t> sample_rate;  // only with confirmed capabilities
  std::optional<std::uint64_t> frame_size;   // only with confirmed capabilities
  std::uint64_t decoded_samples = 0;
  std::uint64_t generation = 0;
  std::uint32_t reconnect_attempt = 0;
  bool power_notifications_available = false;
  // Default false, and it is the only trace of the connection's error in the report, since the
  // text itself is not copied.
  bool error_present = false;

  friend bool operator==(const ConnectionDiagnostics&, const ConnectionDiagnostics&) = default;
};

// The audio section keeps counters and the phase, and endpoint_configured reduces the endpoint
// identity to one flag.
struct AudioDiagnostics {
  AudioPhase phase = AudioPhase::unconfigured;
  bool endpoint_configured = false;  // both the endpoint's id and its name are known
  std::uint64_t queued_samples = 0;
  std::uint64_t submitted_samples = 0;
  std::uint64_t generation = 0;
  bool error_present = false;

  friend bool operator==(const AudioDiagnostics&, const AudioDiagnostics&) = default;
};

// Mirrors RawInputStatus except for active_buttons and last_error, which are dropped or reduced to
// error_present.
struct RawInputDiagnostics {
  RawInputPhase phase = RawInputPhase::stopped;
  std::uint32_t matched_device_count = 0;
  std::uint64_t raw_event_count = 0;
  std::uint64_t semantic_edge_count = 0;
  // The button and direction of the most recent edge are kept even though held buttons are not,
  // and both are written as null when empty.
  std::optional<RemoteButton> last_button;
  std::optional<bool> last_is_pressed;
  bool error_present = false;

  friend bool operator==(const RawInputDiagnostics&, const RawInputDiagnostics&) = default;
};

// Mirrors SendInputStatus member for member, except that its optional last_error text becomes
// error_present.
struct SendInputDiagnostics {
  bool available = false;
  std::uint64_t submitted_batches = 0;
  std::uint64_t submitted_events = 0;
  bool error_present = false;

  friend bool operator==(const SendInputDiagnostics&, const SendInputDiagnostics&) = default;
};

// Mirrors KeyGateStatus except for last_fired and last_error, so the fired gesture itself never
// reaches the report.
struct KeyGateDiagnostics {
  bool enabled = false;
  bool gate_active = false;
  bool listener_active = false;
  std::uint64_t swallowed_edges = 0;
  std::uint64_t leaked_downs = 0;
  std::uint64_t fired_gestures = 0;
  bool error_present = false;

  friend bool operator==(const KeyGateDiagnostics&, const KeyGateDiagnostics&) = default;
};

// The result of `get_diagnostic_report`.
struct DiagnosticReport {
  // Defaults to 1 and is written first as schemaVersion, so a reader can tell which layout
  // follows.
  std::uint32_t schema_version = 1;
  std::string app_version;
  std::string platform;
  std::string verification_status;
  PlatformReadiness capabilities;
  ConnectionDiagnostics connection;
  AudioDiagnostics audio;
  RawInputDiagnostics raw_input;
  SendInputDiagnostics send_input;
  // Holds the key gate's section but is keyed buttonMapping in the JSON, so the member name and
  // the key differ.
  KeyGateDiagnostics button_mapping;

  friend bool operator==(const DiagnosticReport&, const DiagnosticReport&) = default;
};

// The report of a runtime snapshot and the SendInput status (taken after it).
DiagnosticReport build_diagnostic_report(const RuntimeSnapshot& runtime,
                                         const SendInputStatus& send_input, std::string app_version);

// --- The front end's diagnostic event ----------------------------------------------------

// The argument `report` of `report_frontend_event`. Only read: all five members required,
// null refused, other keys ignored; only the object form is accepted.
struct FrontendDiagnosticEvent {
  std::string event;
  std::string phase;
  std::string result;
  std::string reason;
  // Read from elapsedMs as an unsigned 64-bit count, and because the key is required, the 0 here
  // only applies to a value built in code.
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const FrontendDiagnosticEvent&, const FrontendDiagnosticEvent&) = default;
};

// --- JSON forms: every member always written, in this order; absent optionals as null ---

constexpr auto json_schema(base::json::Type<AppRuntimeSnapshot>) {
  using T = AppRuntimeSnapshot;
  using base::json::required;
  // Both keys are required, so decoding fails when either appVersion or platform is missing.
  return base::json::record<T>("RuntimeSnapshot", required("appVersion", &T::app_version),
                               required("platform", &T::platform));
}

constexpr auto json_schema(base::json::Type<PlatformReadiness>) {
  using T = PlatformReadiness;
  using base::json::required;
  return base::json::record<T>("PlatformReadiness", required("windowsApiAvailable", &T::windows_api_available),
                               required("bleScanAvailable", &T::ble_scan_available),
                               required("bleVoiceReady", &T::ble_voice_ready),
                               required("wasapiReady", &T::wasapi_ready),
                               required("rawInputReady", &T::raw_input_ready),
                               required("sendInputReady", &T::send_input_ready));
}

constexpr auto json_schema(base::json::Type<ConnectionDiagnostics>) {
  using T = ConnectionDiagnostics;
  using base::json::optional;
  using base::json::required;
  // sampleRate and frameSize are the only optional entries here, so null is accepted for them when
  // reading and written for them when empty, while every other key must be present.
  return base::json::record<T>(
      "ConnectionDiagnostics", required("phase", &T::phase),
      required("capabilitiesConfirmed", &T::capabilities_confirmed), optional("sampleRate", &T::sample_rate),
      optional("frameSize", &T::frame_size), required("decodedSamples", &T::decoded_samples),
      required("generation", &T::generation), required("reconnectAttempt", &T::reconnect_attempt),
      required("powerNotificationsAvailable", &T::power_notifications_available),
      required("errorPresent", &T::error_present));
}

constexpr auto json_schema(base::json::Type<AudioDiagnostics>) {
  using T = AudioDiagnostics;
  using base::json::required;
  // Every key is required, and the phase is written through the AudioPhase schema from the
  // included header.
  return base::json::record<T>("AudioDiagnostics", required("phase", &T::phase),
                               required("endpointConfigured", &T::endpoint_configured),
                               required("queuedSamples", &T::queued_samples),
                               required("submittedSamples", &T::submitted_samples),
                               required("generation", &T::generation), required("errorPresent", &T::error_present));
}

constexpr auto json_schema(base::json::Type<RawInputDiagnostics>) {
  using T = RawInputDiagnostics;
  using base::json::optional;
  using base::json::required;
  // lastButton and lastIsPressed are optional and take null, and lastButton is written through
  // RemoteButton's own schema.
  return base::json::record<T>("RawInputDiagnostics", required("phase", &T::phase),
                               required("matchedDeviceCount", &T::matched_device_count),
                               required("rawEventCount", &T::raw_event_count),
                               required("semanticEdgeCount", &T::semantic_edge_count),
                               optional("lastButton", &T::last_button),
                               optional("lastIsPressed", &T::last_is_pressed),
                               required("errorPresent", &T::error_present));
}

constexpr auto json_schema(base::json::Type<SendInputDiagnostics>) {
  using T = SendInputDiagnostics;
  using base::json::required;
  // Uses the same keys as SendInputStatus minus lastError, and errorPresent takes that key's place
  // at the end.
  return base::json::record<T>("SendInputDiagnostics", required("available", &T::available),
                               required("submittedBatches", &T::submitted_batches),
                               required("submittedEvents", &T::submitted_events),
                               required("errorPresent", &T::error_present));
}

constexpr auto json_schema(base::json::Type<KeyGateDiagnostics>) {
  using T = KeyGateDiagnostics;
  using base::json::required;
  // Every counter is required and written as a number, and there is no lastFired key, unlike
  // KeyGateStatus.
  return base::json::record<T>("KeyGateDiagnostics", required("enabled", &T::enabled),
                               required("gateActive", &T::gate_active),
                               required("listenerActive", &T::listener_active),
                               required("swallowedEdges", &T::swallowed_edges),
                               required("leakedDowns", &T::leaked_downs),
                               required("firedGestures", &T::fired_gestures),
                               required("errorPresent", &T::error_present));
}

constexpr auto json_schema(base::json::Type<DiagnosticReport>) {
  using T = DiagnosticReport;
  using base::json::required;
  // Each section is written as a nested object through the schemas above, in this key order,
  // starting with schemaVersion.
  return base::json::record<T>("DiagnosticReport", required("schemaVersion", &T::schema_version),
                               required("appVersion", &T::app_version), required("platform", &T::platform),
                               required("verificationStatus", &T::verification_status),
                               required("capabilities", &T::capabilities), required("connection", &T::connection),
                               required("audio", &T::audio), required("rawInput", &T::raw_input),
                               required("sendInput", &T::send_input), required("buttonMapping", &T::button_mapping));
}

constexpr auto json_schema(base::json::Type<FrontendDiagnosticEvent>) {
  using T = FrontendDiagnosticEvent;
  using base::json::required;
  // without_sequence_form removes the positional array form that records without this call accept
  // (KeyChord reads [[names]], for instance), so only the object form decodes.
  return base::json::record<T>("FrontendDiagnosticEvent", required("event", &T::event), required("phase", &T::phase),
                               required("result", &T::result), required("reason", &T::reason),
                               required("elapsedMs", &T::elapsed_ms))
      .without_sequence_form();
}

}  // namespace quelto::model
