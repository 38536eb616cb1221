/*
 * Builds a DiagnosticReport from the runtime snapshot and the SendInput status in one pass. Phases
 * and counters are copied as they stand, and each subsystem snapshot maps onto one diagnostics
 * record. Endpoint names and error texts are reduced to flags, so the fields set here tell whether
 * an endpoint or error exists but never carry its text.
 */
#include "quelto-model/diagnostic_records.h"

#include <utility>

namespace quelto::model {

DiagnosticReport build_diagnostic_report(const RuntimeSnapshot& runtime,
                                         const SendInputStatus& send_input, std::string app_version) {
  DiagnosticReport r;
  r.app_version = std::move(app_version);
  r.platform = runtime.platform;
  r.verification_status = runtime.verification_status;
  // The six readiness flags come straight from the runtime snapshot's top-level fields.
  r.capabilities = PlatformReadiness{.windows_api_available = runtime.windows_api_available,
                                     .ble_scan_available = runtime.ble_scan_available,
                                     .ble_voice_ready = runtime.ble_voice_ready,
                                     .wasapi_ready = runtime.wasapi_ready,
                                     .raw_input_ready = runtime.raw_input_ready,
                                     .send_input_ready = runtime.send_input_ready};

  const ConnectionSnapshot& c = runtime.connection;
  r.connection.phase = c.phase;
  // This flag is true only when the connection has reported capabilities; without them,
  // sample_rate and frame_size are left unset here.
  r.connection.capabilities_confirmed = c.capabilities.has_value();
  if (c.capabilities) {
    r.connection.sample_rate = c.capabilities->sample_rate;
    r.connection.frame_size = c.capabilities->frame_size;
  }
  r.connection.decoded_samples = c.decoded_samples;
  r.connection.generation = c.generation;
  r.connection.reconnect_attempt = c.reconnect_attempt;
  r.connection.power_notifications_available = c.power_notifications_available;
  // Only the presence of the last error is reported, not its text.
  r.connection.error_present = c.last_error.has_value();

  const AudioSnapshot& a = runtime.audio;
  // Both id and name must be present; an id without a name gives false.
  r.audio = AudioDiagnostics{.phase = a.phase,
                             .endpoint_configured = a.selected_endpoint_id && a.selected_endpoint_name,
                             .queued_samples = a.queued_samples,
                             .submitted_samples = a.submitted_samples,
                             .generation = a.generation,
                             .error_present = a.last_error.has_value()};

  // Raw input keeps its counters, last button and press state as they stand; its error is reduced
  // to a flag like the others.
  const RawInputStatus& i = runtime.raw_input;
  r.raw_input = RawInputDiagnostics{.phase = i.phase,
                                    .matched_device_count = i.matched_device_count,
                                    .raw_event_count = i.raw_event_count,
                                    .semantic_edge_count = i.semantic_edge_count,
                                    .last_button = i.last_button,
                                    .last_is_pressed = i.last_is_pressed,
                                    .error_present = i.last_error.has_value()};

  // SendInput figures come from the separate argument, not from the runtime snapshot.
  r.send_input = SendInputDiagnostics{.available = send_input.available,
                                      .submitted_batches = send_input.submitted_batches,
                                      .submitted_events = send_input.submitted_events,
                                      .error_present = send_input.last_error.has_value()};

  // The key gate's state is read from runtime.button_mapping and stored under the same name in the
  // report.
  const KeyGateStatus& g = runtime.button_mapping;
  r.button_mapping = KeyGateDiagnostics{.enabled = g.enabled,
                                        .gate_active = g.gate_active,
                                        .listener_active = g.listener_active,
                                        .swallowed_edges = g.swallowed_edges,
                                        .leaked_downs = g.leaked_downs,
                                        .fired_gestures = g.fired_gestures,
                                        .error_present = g.last_error.has_value()};
  return r;
}

}  // namespace quelto::model
