#pragma once
// WorkerMessage: everything that drives a BLE session worker arrives on its one channel as
// one of these. Callbacks that Windows runs on its own threads (GATT notifications,
// connection status, power events) only ever send a message, stamped with the connection
// epoch current when they were registered; the worker drops stale ones.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/input/wetype_observation.h"

namespace quelto::windows {

enum class T1VoiceAction : std::uint8_t { start, stop, toggle };
enum class T1VoiceSource : std::uint8_t { ui, hid, control, confirm };

// Connect and Disconnect answer with the record the worker has just written, or the error.
using SessionReply = base::Expected<ConnectionSessionRecord, model::PlatformError>;

struct T1VoiceMessage {
  bool has_epoch = false;
  std::uint64_t epoch = 0;
  T1VoiceAction action = T1VoiceAction::start;
  T1VoiceSource source = T1VoiceSource::ui;
};
struct ConnectMessage {
  std::string device_id;
  base::Sender<SessionReply> reply;
};
struct DisconnectMessage {
  base::Sender<SessionReply> reply;
};
struct RestoreSavedMessage {
  std::string device_id;
  base::Sender<ConnectionSessionRecord> reply;  // always the record image
};
struct WakeReconnectMessage {};
struct BatteryLevelMessage {
  std::uint64_t epoch = 0;
  bool level_present = false;
  std::uint8_t level = 0;
};
struct ChordRetryMessage {
  std::uint64_t epoch = 0;
  std::uint32_t attempt = 0;
  WetypeMicObservation baseline;  // WeType's microphone use when the chord was pressed
};
struct ControlNotificationMessage {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> bytes;
};
struct AudioNotificationMessage {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> bytes;
};
inline constexpr std::uint32_t kConnectionStatusDisconnected = 0;
inline constexpr std::uint32_t kConnectionStatusConnected = 1;
struct ConnectionStatusMessage {
  std::uint64_t epoch = 0;
  std::uint32_t status = kConnectionStatusDisconnected;
};
struct LinkFaultMessage {
  std::uint64_t epoch = 0;
  std::string message;
};
struct SystemSuspendMessage {};
struct SystemResumeMessage {};
struct ShutdownAck {};
struct ShutdownMessage {
  std::optional<base::Sender<ShutdownAck>> ack;
};

// The order of the alternatives is the message numbering (0 to 13).
using WorkerMessage =
    std::variant<T1VoiceMessage, ConnectMessage, DisconnectMessage, RestoreSavedMessage, WakeReconnectMessage,
                 BatteryLevelMessage, ChordRetryMessage, ControlNotificationMessage, AudioNotificationMessage,
                 ConnectionStatusMessage, LinkFaultMessage, SystemSuspendMessage, SystemResumeMessage,
                 ShutdownMessage>;

using WorkerSender = base::Sender<WorkerMessage>;

}  // namespace quelto::windows
