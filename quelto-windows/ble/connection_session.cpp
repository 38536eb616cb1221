/*
 * Turns a session's published record into the model's ConnectionSnapshot; the session form copies
 * the record under its mutex through image() first, so the field copy runs without holding the
 * lock.
 */
#include "quelto-windows/ble/connection_session.h"

namespace quelto::windows {

model::ConnectionSnapshot connection_record_snapshot(const ConnectionSessionRecord& r,
                                                     bool power_notifications_available) {
  model::ConnectionSnapshot s;
  s.phase = r.phase;
  // Only a reported level in a phase that shows one is copied; otherwise the snapshot keeps its
  // default.
  if (r.battery_present && model::is_battery_shown_phase(r.phase)) s.battery_level = r.battery_level;
  s.remote_name = r.remote_name;
  s.remote_model = r.remote_model;
  s.capabilities = r.capabilities;
  s.voice_state = r.voice_state;
  s.decoded_samples = r.decoded_samples;
  s.generation = r.generation;
  s.connection_generation = r.connection_generation;
  s.reconnect_attempt = r.reconnect_attempt;
  s.power_notifications_available = power_notifications_available;
  s.last_error = r.last_error;
  return s;
}

model::ConnectionSnapshot connection_session_snapshot(const ConnectionSession& session,
                                                      bool power_notifications_available) {
  return connection_record_snapshot(session.image(), power_notifications_available);
}

}  // namespace quelto::windows
