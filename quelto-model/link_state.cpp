/*
 * Turns link-state enumerations into their wire and debug names, groups connection phases for
 * callers deciding on connection, voice and battery display, and renders a ConnectionSnapshot as
 * debug text. Each name lookup indexes a table from the header by the enumerator's number, so each
 * table must list its names in declaration order. The JSON helpers hand the enumerator to
 * base::json::to_value.
 */
#include "quelto-model/link_state.h"

#include "quelto-model/debug_text.h"

namespace quelto::model {

// Example: RemoteModel::g10 is number 2, so it reads kRemoteModelNames[2], "g10". The argument
// must be a declared enumerator.
std::string_view wire_name(RemoteModel m) { return kRemoteModelNames[static_cast<std::size_t>(m)]; }
std::string_view debug_name(RemoteModel m) { return kRemoteModelDebugNames[static_cast<std::size_t>(m)]; }
std::string_view wire_name(ConnectionPhase p) { return kConnectionPhaseNames[static_cast<std::size_t>(p)]; }
std::string_view debug_name(ConnectionPhase p) {
  return kConnectionPhaseDebugNames[static_cast<std::size_t>(p)];
}
std::string_view wire_name(VoiceSessionState s) { return kVoiceSessionStateNames[static_cast<std::size_t>(s)]; }
std::string_view debug_name(VoiceSessionState s) {
  return kVoiceSessionStateDebugNames[static_cast<std::size_t>(s)];
}

// Copies the wire name into an owned string, e.g. RemoteModel::q5 gives "q5".
std::string remote_model_text(RemoteModel m) { return std::string(wire_name(m)); }
base::json::Value remote_model_to_value(RemoteModel m) { return base::json::to_value(m); }
base::json::Value voice_session_state_to_value(VoiceSessionState s) { return base::json::to_value(s); }

// awaiting_capabilities is left out, so a remote still answering the capability request does not
// count as connected.
bool is_connected_phase(ConnectionPhase p) {
  return p == ConnectionPhase::ready || p == ConnectionPhase::streaming || p == ConnectionPhase::draining;
}

bool is_voice_in_progress_phase(ConnectionPhase p) {
  return p == ConnectionPhase::streaming || p == ConnectionPhase::draining;
}

// Built on is_connected_phase, so any phase added to the connected group also shows the battery.
bool is_battery_shown_phase(ConnectionPhase p) {
  return p == ConnectionPhase::awaiting_capabilities || is_connected_phase(p);
}

// Labels are the same camelCase keys as the JSON schema, in member order, so log text and
// published JSON line up; enumerations print their capitalised debug names.
std::string debug_text(const ConnectionSnapshot& s) {
  DebugStruct d("ConnectionSnapshot");
  d.raw("phase", debug_name(s.phase));
  d.number("batteryLevel", s.battery_level);
  d.text("remoteName", s.remote_name);
  d.raw("remoteModel", debug_name(s.remote_model));
  // An absent capabilities record prints as None; a present one prints its nested AtvvCapabilities
  // text wrapped in Some(...).
  if (s.capabilities) {
    const AtvvCapabilities& c = *s.capabilities;
    DebugStruct caps("AtvvCapabilities");
    caps.number("version", c.version)
        .number("codecs", c.codecs)
        .number("interaction", c.interaction)
        .number("frameSize", c.frame_size)
        .number("selectedCodec", c.selected_codec)
        .number("sampleRate", c.sample_rate);
    // finish is called on an rvalue, so caps must not be used after this line.
    d.raw("capabilities", "Some(" + std::move(caps).finish() + ")");
  } else {
    d.raw("capabilities", "None");
  }
  d.raw("voiceState", debug_name(s.voice_state));
  d.number("decodedSamples", s.decoded_samples);
  d.number("generation", s.generation);
  d.number("connectionGeneration", s.connection_generation);
  d.number("reconnectAttempt", s.reconnect_attempt);
  d.boolean("powerNotificationsAvailable", s.power_notifications_available);
  d.text("lastError", s.last_error);
  return std::move(d).finish();
}

}  // namespace quelto::model
