/*
 * Builds and discards the worker's GATT session and routes the GATT packet trace.
 * commit_gatt_session empties a pending set into a new session, so the set's destructor finds no
 * device and nothing is released twice. In test builds, gatt_packet_log fills a registered capture
 * instead of writing trace lines.
 */
#include "quelto-windows/ble/gatt_session.h"

#include <utility>

#include "base/log.h"
#include "quelto-windows/ble/gatt_subscriptions.h"
#include "quelto-windows/ble/session_cleanup.h"

namespace quelto::windows {

PendingGattObjects::~PendingGattObjects() {
  // Only a set still holding a device is rolled back; after a commit the device optional is empty,
  // so committed objects are not touched.
  if (device) release_pending_set(*this);
}

GattSession::~GattSession() {
  (void)session_cleanup(*this);
  if (battery_stop) {
    // The reader may be gone already; then there is nobody to tell.
    (void)battery_stop->send(BatteryStop{});
    battery_stop.reset();
  }
  // The members release the device, service, characteristics and request.
}

GattSessionSlot commit_gatt_session(PendingGattObjects& pending, std::string remote_name, model::RemoteModel model) {
  GattSessionSlot session(new GattSession());
  session->remote_name = std::move(remote_name);
  session->model = model;
  session->device = std::move(*pending.device);
  session->service = std::move(*pending.service);
  session->transmit = std::move(*pending.transmit);
  session->audio = std::move(*pending.audio);
  session->control = std::move(*pending.control);
  session->audio_token = pending.audio_token;
  session->control_token = pending.control_token;
  session->status_token = pending.status_token;
  session->connection_request = std::move(pending.connection_request);
  // The optionals are reset after the move because a moved-from device left engaged would make
  // ~PendingGattObjects run release_pending_set on it.
  pending.device.reset();
  pending.service.reset();
  pending.transmit.reset();
  pending.audio.reset();
  pending.control.reset();
  pending.connection_request.reset();
  pending.audio_subscribed = false;
  pending.control_subscribed = false;
  pending.status_registered = false;
  return session;
}

void drop_gatt_session(GattSessionSlot session) { session.reset(); }

#if QUELTO_TEST_HOOKS
namespace {

// Trivially destructible, so packets traced late at exit are safe.
constinit std::mutex g_packet_capture_mutex;
constinit GattPacketCaptureForTests* g_packet_capture = nullptr;

}  // namespace
#endif

void gatt_packet_log(std::string_view direction, std::span<const std::uint8_t> packet) {
#if QUELTO_TEST_HOOKS
  {
    std::lock_guard lock(g_packet_capture_mutex);
    if (g_packet_capture != nullptr) {
      // The capture's mutex is taken inside the global one, and its destructor needs the global
      // one to unregister, so the capture stays alive while a packet is appended.
      std::lock_guard inner(g_packet_capture->mutex_);
      g_packet_capture->packets_.push_back(GattPacket{std::string(direction), {packet.begin(), packet.end()}});
      return;
    }
  }
#endif
  base::write_gatt_packet_log_line(direction, packet);
}

#if QUELTO_TEST_HOOKS
GattPacketCaptureForTests::GattPacketCaptureForTests() {
  std::lock_guard lock(g_packet_capture_mutex);
  g_packet_capture = this;
}

GattPacketCaptureForTests::~GattPacketCaptureForTests() {
  std::lock_guard lock(g_packet_capture_mutex);
  // Checking identity means a capture that was replaced by a newer one does not unregister the
  // newer one.
  if (g_packet_capture == this) g_packet_capture = nullptr;
}

std::vector<GattPacket> GattPacketCaptureForTests::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::vector<GattPacket> GattPacketCaptureForTests::take() {
  std::lock_guard lock(mutex_);
  // Hands over the collected packets and leaves the capture empty, unlike packets(), which copies.
  return std::exchange(packets_, {});
}
#endif

}  // namespace quelto::windows
