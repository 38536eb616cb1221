#pragma once
// ConnectionSession: the published state of one BLE session worker. The worker is its only
// writer; the connection pool and the snapshot readers hold it by shared reference and read
// it under its mutex.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quelto-model/link_state.h"

namespace quelto::windows {

// The record's fields; a copy of it is the "record image" a worker answers Connect and
// Disconnect with.
struct ConnectionSessionRecord {
  std::optional<model::AtvvCapabilities> capabilities;
  std::optional<std::string> remote_name;
  // Last message for the user (Chinese); also progress texts such as the reconnect notice.
  std::optional<std::string> last_error;
  std::uint64_t decoded_samples = 0;        // this connection's, saturating
  std::uint64_t generation = 0;             // voice stream generation
  std::uint64_t connection_generation = 0;  // connection epoch of the last connect attempt
  std::uint32_t reconnect_attempt = 0;      // 0 when no reconnect is in progress
  bool battery_present = false;
  std::uint8_t battery_level = 0;  // percent
  model::VoiceSessionState voice_state = model::VoiceSessionState::idle;
  model::RemoteModel remote_model = model::RemoteModel::unknown;
  model::ConnectionPhase phase = model::ConnectionPhase::idle;

  friend bool operator==(const ConnectionSessionRecord&, const ConnectionSessionRecord&) = default;
};

struct ConnectionSession {
  mutable std::mutex mutex;
  ConnectionSessionRecord record;

  ConnectionSessionRecord image() const {
    std::lock_guard lock(mutex);
    return record;
  }
};

// The snapshot of a record: the battery level only in the phases that show one; whether
// power notifications are available comes from the worker handle, not the record.
model::ConnectionSnapshot connection_record_snapshot(const ConnectionSessionRecord& record,
                                                     bool power_notifications_available);
model::ConnectionSnapshot connection_session_snapshot(const ConnectionSession& session,
                                                      bool power_notifications_available);

}  // namespace quelto::windows
