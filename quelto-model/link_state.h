#pragma once
// The values in which the platform core publishes the state of a remote link: the remote's
// model, the connection phase, the remote's answer to the ATVV capability request, the voice
// stream state and the ConnectionSnapshot gathering them for one remote; plus the rows of the
// remote scan and the pool snapshot built from them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "quelto-model/enum_schema.h"

namespace quelto::model {

// One byte; the number is the declaration order.
enum class RemoteModel : std::uint8_t { rc001, rc003, g10, t1, q5, unknown };

inline constexpr std::array<std::string_view, 6> kRemoteModelNames = {"rc001", "rc003", "g10",
                                                                       "t1",    "q5",    "unknown"};
inline constexpr std::array<std::string_view, 6> kRemoteModelDebugNames = {"Rc001", "Rc003", "G10",
                                                                            "T1",    "Q5",    "Unknown"};

// Where an optional model is stored in one byte, this value means none.
inline constexpr std::uint8_t kNoRemoteModelByte = 255;

enum class ConnectionPhase : std::uint8_t {
  idle,
  connecting,
  discovering,
  awaiting_capabilities,
  ready,
  streaming,
  draining,
  reconnecting,
  suspended,
  disconnected,
  failed,
};

inline constexpr std::array<std::string_view, 11> kConnectionPhaseNames = {
    "idle",      "connecting", "discovering", "awaiting_capabilities", "ready", "streaming",
    "draining",  "reconnecting", "suspended", "disconnected",          "failed"};
inline constexpr std::array<std::string_view, 11> kConnectionPhaseDebugNames = {
    "Idle",     "Connecting",   "Discovering", "AwaitingCapabilities", "Ready", "Streaming",
    "Draining", "Reconnecting", "Suspended",   "Disconnected",         "Failed"};

// Whether the voice stream is closed, open, or closed but still being played out.
enum class VoiceSessionState : std::uint8_t { idle, streaming, draining };

inline constexpr std::array<std::string_view, 3> kVoiceSessionStateNames = {"idle", "streaming", "draining"};
inline constexpr std::array<std::string_view, 3> kVoiceSessionStateDebugNames = {"Idle", "Streaming",
                                                                                  "Draining"};

std::string_view wire_name(RemoteModel m);
std::string_view debug_name(RemoteModel m);
std::string_view wire_name(ConnectionPhase p);
std::string_view debug_name(ConnectionPhase p);
std::string_view wire_name(VoiceSessionState s);
std::string_view debug_name(VoiceSessionState s);

// The JSON text of a model as an owned string, and as a JSON string value.
std::string remote_model_text(RemoteModel m);
base::json::Value remote_model_to_value(RemoteModel m);
base::json::Value voice_session_state_to_value(VoiceSessionState s);

// Phase groups other parts of the system decide on.
// ready, streaming, draining: the remote counts as connected (engine and helper choices).
bool is_connected_phase(ConnectionPhase p);
// streaming, draining: a voice session is running.
bool is_voice_in_progress_phase(ConnectionPhase p);
// awaiting_capabilities, ready, streaming, draining: a battery level may be reported.
bool is_battery_shown_phase(ConnectionPhase p);

// What the remote answered to the ATVV capability request.
struct AtvvCapabilities {
  std::uint16_t version = 0;
  std::uint8_t codecs = 0;
  std::uint8_t interaction = 0;
  std::uint64_t frame_size = 0;
  std::uint8_t selected_codec = 0;
  std::uint32_t sample_rate = 0;

  friend bool operator==(const AtvvCapabilities&, const AtvvCapabilities&) = default;
};

// The published state of one remote connection. Every member is always written, an absent
// optional as null, in this order.
struct ConnectionSnapshot {
  ConnectionPhase phase = ConnectionPhase::idle;
  std::optional<std::uint8_t> battery_level;  // percent
  std::optional<std::string> remote_name;
  RemoteModel remote_model = RemoteModel::unknown;
  std::optional<AtvvCapabilities> capabilities;
  VoiceSessionState voice_state = VoiceSessionState::idle;
  std::uint64_t decoded_samples = 0;
  std::uint64_t generation = 0;
  std::uint64_t connection_generation = 0;
  std::uint32_t reconnect_attempt = 0;
  bool power_notifications_available = false;
  std::optional<std::string> last_error;

  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

// One row of the remote scan.
struct PairedRemoteCandidate {
  std::string id;
  std::string name;
  RemoteModel model = RemoteModel::unknown;
  bool is_supported_candidate = false;

  friend bool operator==(const PairedRemoteCandidate&, const PairedRemoteCandidate&) = default;
};

// One pooled remote of the multi-remote snapshot.
struct PooledRemote {
  std::string id;
  ConnectionSnapshot connection;

  friend bool operator==(const PooledRemote&, const PooledRemote&) = default;
};

// The connection pool's state: multi-connection mode and the pooled remotes in pool order.
struct MultiRemoteSnapshot {
  bool enabled = false;
  std::vector<PooledRemote> devices;

  friend bool operator==(const MultiRemoteSnapshot&, const MultiRemoteSnapshot&) = default;
};

// Debug rendering for log and debug output: `ConnectionSnapshot { phase: Idle, ... }`.
std::string debug_text(const ConnectionSnapshot& s);

// JSON forms: the enumerations by their names; records with every member always present
// (an absent optional written null), in declaration order.
namespace json = base::json;

constexpr auto json_schema(json::Type<RemoteModel>) {
  return enum_schema<RemoteModel>("RemoteModel", kRemoteModelNames);
}
constexpr auto json_schema(json::Type<ConnectionPhase>) {
  return enum_schema<ConnectionPhase>("ConnectionPhase", kConnectionPhaseNames);
}
constexpr auto json_schema(json::Type<VoiceSessionState>) {
  return enum_schema<VoiceSessionState>("VoiceSessionState", kVoiceSessionStateNames);
}

constexpr auto json_schema(json::Type<AtvvCapabilities>) {
  using T = AtvvCapabilities;
  return json::record<T>("AtvvCapabilities", json::required("version", &T::version),
                         json::required("codecs", &T::codecs), json::required("interaction", &T::interaction),
                         json::required("frameSize", &T::frame_size),
                         json::required("selectedCodec", &T::selected_codec),
                         json::required("sampleRate", &T::sample_rate));
}

constexpr auto json_schema(json::Type<ConnectionSnapshot>) {
  using T = ConnectionSnapshot;
  return json::record<T>(
      "ConnectionSnapshot", json::required("phase", &T::phase), json::optional("batteryLevel", &T::battery_level),
      json::optional("remoteName", &T::remote_name), json::required("remoteModel", &T::remote_model),
      json::optional("capabilities", &T::capabilities), json::required("voiceState", &T::voice_state),
      json::required("decodedSamples", &T::decoded_samples), json::required("generation", &T::generation),
      json::required("connectionGeneration", &T::connection_generation),
      json::required("reconnectAttempt", &T::reconnect_attempt),
      json::required("powerNotificationsAvailable", &T::power_notifications_available),
      json::optional("lastError", &T::last_error));
}

constexpr auto json_schema(json::Type<PairedRemoteCandidate>) {
  using T = PairedRemoteCandidate;
  return json::record<T>("PairedRemoteCandidate", json::required("id", &T::id), json::required("name", &T::name),
                         json::required("model", &T::model),
                         json::required("isSupportedCandidate", &T::is_supported_candidate));
}

constexpr auto json_schema(json::Type<PooledRemote>) {
  using T = PooledRemote;
  return json::record<T>("PooledRemote", json::required("id", &T::id), json::required("connection", &T::connection));
}

constexpr auto json_schema(json::Type<MultiRemoteSnapshot>) {
  using T = MultiRemoteSnapshot;
  return json::record<T>("MultiRemoteSnapshot", json::required("enabled", &T::enabled),
                         json::required("devices", &T::devices));
}

}  // namespace quelto::model
