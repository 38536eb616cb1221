#pragma once
// The parts of the ATVV link set-up that deal with notifications: finding a
// characteristic, subscribing to its notifications with rollback, unsubscribing, giving
// back a half-built connection, and the handlers that turn Windows events into
// WorkerMessages. Handlers run on Windows' threads at any time after registration, also
// after the worker moved on; they never touch worker state, only send messages stamped with
// the connection epoch of their set-up, and the worker drops stale ones.

#include <cstdint>
#include <memory>
#include <string_view>

#include "quelto-windows/ble/gatt_session.h"
#include "quelto-windows/ble/worker_message.h"
#include "winport/ble.h"
#include "winport/guid.h"
#include "winport/win_error.h"

namespace quelto::windows {

// A control notification guards the voice key this long (the key's HID edge may arrive
// after the notification that belongs to it).
inline constexpr std::uint64_t kControlNotificationGuardMs = 250;

// E_POINTER: the answer to an invocation without its arguments.
inline constexpr winport::HResult kEPointer = winport::hresult(0x80004003);

// The value-changed handler of one subscribed characteristic. Shared by reference count
// with the registration; the sender clone goes when the last reference does.
class GattValueChangedHandler {
 public:
  GattValueChangedHandler(WorkerSender sender, std::uint64_t epoch, bool is_control);

  // One notification: a LinkFault when its value cannot be read; otherwise the packet
  // trace ("C" or "A"), for the control characteristic the voice-key guard deadline 250 ms
  // ahead, then ControlNotification or AudioNotification. A failed send is ignored.
  // Answers E_POINTER (and does nothing) without arguments, S_OK otherwise.
  winport::HResult invoke(const winport::GattValueChangedEventArgs* args) const;

  std::uint64_t epoch() const { return epoch_; }
  bool is_control() const { return is_control_; }

 private:
  // Sending leaves the Sender itself unchanged, so concurrent invocations may share it.
  mutable WorkerSender sender_;
  std::uint64_t epoch_;
  bool is_control_;
};

// The device's ConnectionStatusChanged handler: sends ConnectionStatus {epoch, status}
// (0 disconnected, 1 connected); a failed status read sends nothing, an invocation without
// a device does nothing; always answers S_OK.
class ConnectionStatusHandler {
 public:
  ConnectionStatusHandler(WorkerSender sender, std::uint64_t epoch);

  winport::HResult invoke(const winport::BluetoothLEDevice* device) const;

  std::uint64_t epoch() const { return epoch_; }

 private:
  mutable WorkerSender sender_;
  std::uint64_t epoch_;
};

std::shared_ptr<ConnectionStatusHandler> new_connection_status_handler(WorkerSender sender, std::uint64_t epoch);
// The form the port registers (holds a reference to `handler`).
winport::BluetoothLEDevice::ConnectionStatusHandler connection_status_callback(
    std::shared_ptr<ConnectionStatusHandler> handler);

// The one characteristic with `uuid` in the service (cached lookup). Not exactly one:
// GattCharacteristicMissing carrying `label` ("transmit", "audio", "control"); a GATT
// status other than success: "发现 ATVV 特征返回状态 <n>".
GattResult<winport::GattCharacteristic> find_atvv_characteristic(const winport::GattDeviceService& service,
                                                                 const winport::Guid& uuid, std::string_view label);

// Registers a GattValueChangedHandler {sender, epoch, is_control} and enables notifications
// (Notify when offered, else Indicate). A failure after the registration removes it again,
// writes the configuration back to none, logs the rollback line and returns the failure.
GattResult<winport::EventRegistrationToken> subscribe_notifications(const winport::GattCharacteristic& characteristic,
                                                                    WorkerSender sender, std::uint64_t epoch,
                                                                    bool is_control);

// Writes the client characteristic configuration back to none.
GattResult<void> unsubscribe_notifications(const winport::GattCharacteristic& characteristic);

// Gives back what a failed connect acquired: registrations, subscriptions, the connection
// request, the service and the device, counting attempts and failures into its
// ble_partial_cleanup line. Nothing when the set holds no device. Leaves the remaining
// references for the owner to release.
void release_pending_set(PendingGattObjects& pending);

}  // namespace quelto::windows
