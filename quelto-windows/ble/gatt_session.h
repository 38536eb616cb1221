#pragma once
// The worker's live GATT link to one remote (GattSession), and the objects a connect
// attempt has acquired so far (PendingGattObjects). Every Windows object of a connect enters
// the pending set as soon as it is obtained; only when every stage has passed are they moved
// together into a GattSession. Destroying either one gives its objects back in the order the
// remote expects: a pending set through release_pending_set, a session through
// session_cleanup and then the release of every reference.
//
// A session in the worker's slot always has a device, a service, three characteristics and
// three registrations. It is owned by exactly one worker and used only on its thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/ble/worker_message.h"
#include "winport/ble.h"

namespace quelto::windows {

template <class T>
using GattResult = base::Expected<T, model::PlatformError>;

// The battery reader's stop channel carries these; dropping the sender stops it as well.
struct BatteryStop {};
using BatteryStopSender = base::Sender<BatteryStop>;

// The T1/Q5 push-to-talk state kept with the session; a new session starts with all of it
// cleared.
struct T1VoiceFields {
  bool started = false;
  bool extended = false;  // the bound was moved to 60 s after a device stream start
  std::optional<base::Clock::Instant> deadline;
  T1VoiceSource last_toggle_source = T1VoiceSource::ui;
  std::optional<base::Clock::Instant> last_toggle_time;
  std::uint64_t audio_packets = 0;  // saturating
  std::uint64_t audio_bytes = 0;    // saturating
};

// What a running connect has acquired, each entry owned here until the commit. Destroying
// a set that holds a device runs release_pending_set (gatt_subscriptions.h) first.
struct PendingGattObjects {
  PendingGattObjects() = default;
  PendingGattObjects(const PendingGattObjects&) = delete;
  PendingGattObjects& operator=(const PendingGattObjects&) = delete;
  ~PendingGattObjects();

  bool audio_subscribed = false;
  winport::EventRegistrationToken audio_token;
  bool control_subscribed = false;
  winport::EventRegistrationToken control_token;
  bool status_registered = false;
  winport::EventRegistrationToken status_token;
  std::optional<winport::BluetoothLEDevice> device;
  std::optional<winport::GattDeviceService> service;
  std::optional<winport::GattCharacteristic> transmit;
  std::optional<winport::GattCharacteristic> audio;
  std::optional<winport::GattCharacteristic> control;
  // Only when Windows granted one.
  std::optional<winport::BluetoothLEPreferredConnectionParametersRequest> connection_request;
};

// Made only by commit_gatt_session, so a session always holds live objects.
struct GattSession {
  GattSession(const GattSession&) = delete;
  GattSession& operator=(const GattSession&) = delete;
  // Discarding a session: one more session_cleanup (its result dropped), the battery
  // reader stopped, then every reference released whatever the clean-up gave.
  ~GattSession();

  // Stop channel of this connection's battery reader; none when it could not start.
  std::optional<BatteryStopSender> battery_stop;
  std::string remote_name;  // as read in the device_properties stage
  bool stream_active = false;
  T1VoiceFields t1;

  winport::BluetoothLEDevice device;
  winport::GattDeviceService service;  // the ATVV service
  winport::GattCharacteristic transmit;
  winport::GattCharacteristic audio;
  winport::GattCharacteristic control;
  winport::EventRegistrationToken audio_token;    // ValueChanged of `audio`
  winport::EventRegistrationToken control_token;  // ValueChanged of `control`
  winport::EventRegistrationToken status_token;   // ConnectionStatusChanged of `device`
  // Kept open for the life of the session; the clean-up closes it.
  std::optional<winport::BluetoothLEPreferredConnectionParametersRequest> connection_request;

  bool mic_open = false;          // MIC_OPEN written and not closed since
  bool cleanup_retrying = false;  // the clean-up's local release has run
  bool service_closed = false;
  bool device_closed = false;
  bool cleanup_completed = false;  // both closed: further clean-ups do nothing
  model::RemoteModel model = model::RemoteModel::unknown;

 private:
  friend std::unique_ptr<GattSession> commit_gatt_session(PendingGattObjects&, std::string, model::RemoteModel);
  GattSession() = default;
};

// The worker's session slot.
using GattSessionSlot = std::unique_ptr<GattSession>;

// Moves every entry out of `pending` into a new session with all flags clear. The set
// must hold the device, the service, the three characteristics and the three
// registrations (the connect stages guarantee it); the connection request may be absent.
GattSessionSlot commit_gatt_session(PendingGattObjects& pending, std::string remote_name, model::RemoteModel model);

// Discards a session (see ~GattSession); never fails. Empty slots are fine.
void drop_gatt_session(GattSessionSlot session);

// The GATT packet trace: base::write_gatt_packet_log_line ("T" for a command written, "C"
// and "A" for control and audio notifications received), or the capture while one is
// alive.
void gatt_packet_log(std::string_view direction, std::span<const std::uint8_t> packet);

struct GattPacket {
  std::string direction;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const GattPacket&, const GattPacket&) = default;
};

#if QUELTO_TEST_HOOKS
// While alive, gatt_packet_log() keeps the packets here (direction "A" too) instead of
// tracing them. One at a time; test builds only.
class GattPacketCaptureForTests {
 public:
  GattPacketCaptureForTests();
  ~GattPacketCaptureForTests();
  GattPacketCaptureForTests(const GattPacketCaptureForTests&) = delete;
  GattPacketCaptureForTests& operator=(const GattPacketCaptureForTests&) = delete;

  std::vector<GattPacket> packets() const;
  std::vector<GattPacket> take();

 private:
  friend void gatt_packet_log(std::string_view direction, std::span<const std::uint8_t> packet);

  mutable std::mutex mutex_;
  std::vector<GattPacket> packets_;
};
#endif

}  // namespace quelto::windows
