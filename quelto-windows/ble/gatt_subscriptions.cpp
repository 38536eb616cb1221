/*
 * Implements the notification side of the link set-up. Each handler holds a WorkerSender clone and
 * the epoch of its set-up and turns a Windows event into a worker message. subscribe_notifications
 * gives a handler to the characteristic's registration, then writes the configuration descriptor,
 * undoing both on failure. release_pending_set undoes a pending set step by step in a fixed order
 * and logs how many steps ran and failed.
 */
#include "quelto-windows/ble/gatt_subscriptions.h"

#include <string>
#include <utility>

#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/windows_errors.h"

namespace quelto::windows {
namespace {

using winport::GattClientCharacteristicConfigurationDescriptorValue;
using winport::GattCommunicationStatus;

std::string status_text(std::string_view operation, GattCommunicationStatus status) {
  // The status is printed as its signed integer value, so a status of 3 appears as "3" after the
  // operation label.
  return std::string(operation) + "返回状态 " + std::to_string(static_cast<std::int32_t>(status));
}

}  // namespace

// --- Handlers ---------------------------------------------------------------------------------

GattValueChangedHandler::GattValueChangedHandler(WorkerSender sender, std::uint64_t epoch, bool is_control)
    : sender_(std::move(sender)), epoch_(epoch), is_control_(is_control) {}

winport::HResult GattValueChangedHandler::invoke(const winport::GattValueChangedEventArgs* args) const {
  // A null argument is the only case answering a failure code; a value that cannot be read is
  // reported to the worker and still answers success.
  if (args == nullptr) return kEPointer;
  auto value = args->characteristic_value();
  if (!value) {
    (void)sender_.send(LinkFaultMessage{epoch_, "读取 GATT 通知失败：" + value.error().text()});
    return winport::kSOk;
  }
  gatt_packet_log(is_control_ ? "C" : "A", *value);
  if (is_control_) {
    // The guard is set on the event thread before the message is queued; at voice clock 1000 ms it
    // runs until 1250 ms.
    set_voice_key_grace_until(voice_clock_ms() + kControlNotificationGuardMs);
    (void)sender_.send(ControlNotificationMessage{epoch_, std::move(*value)});
  } else {
    (void)sender_.send(AudioNotificationMessage{epoch_, std::move(*value)});
  }
  return winport::kSOk;
}

ConnectionStatusHandler::ConnectionStatusHandler(WorkerSender sender, std::uint64_t epoch)
    : sender_(std::move(sender)), epoch_(epoch) {}

winport::HResult ConnectionStatusHandler::invoke(const winport::BluetoothLEDevice* device) const {
  if (device == nullptr) return winport::kSOk;
  auto status = device->connection_status();
  if (!status) return winport::kSOk;
  (void)sender_.send(ConnectionStatusMessage{epoch_, static_cast<std::uint32_t>(*status)});
  return winport::kSOk;
}

std::shared_ptr<ConnectionStatusHandler> new_connection_status_handler(WorkerSender sender, std::uint64_t epoch) {
  return std::make_shared<ConnectionStatusHandler>(std::move(sender), epoch);
}

winport::BluetoothLEDevice::ConnectionStatusHandler connection_status_callback(
    std::shared_ptr<ConnectionStatusHandler> handler) {
  // The lambda captures the shared handler, so the handler lives as long as the registered
  // callback does.
  return [handler = std::move(handler)](const winport::BluetoothLEDevice& device) { (void)handler->invoke(&device); };
}

// --- Characteristics and subscriptions --------------------------------------------------------

GattResult<winport::GattCharacteristic> find_atvv_characteristic(const winport::GattDeviceService& service,
                                                                 const winport::Guid& uuid, std::string_view label) {
  // Cached mode reads Windows' cached GATT database instead of querying the remote.
  auto result = service.get_characteristics_for_uuid(uuid, winport::BluetoothCacheMode::cached);
  if (!result) return base::fail(platform_error_from_windows(result.error()));
  if (result->status != GattCommunicationStatus::success) {
    return base::fail(model::PlatformError::gatt_operation_failed(status_text("发现 ATVV 特征", result->status)));
  }
  // Zero matches and several matches both fail, so each role gets exactly one characteristic.
  if (result->characteristics.size() != 1) {
    return base::fail(model::PlatformError::gatt_characteristic_missing(std::string(label)));
  }
  return std::move(result->characteristics.front());
}

GattResult<winport::EventRegistrationToken> subscribe_notifications(const winport::GattCharacteristic& characteristic,
                                                                    WorkerSender sender, std::uint64_t epoch,
                                                                    bool is_control) {
  auto handler = std::make_shared<const GattValueChangedHandler>(std::move(sender), epoch, is_control);
  auto token = characteristic.add_value_changed(
      [handler](const winport::GattValueChangedEventArgs& args) { (void)handler->invoke(&args); });
  handler.reset();  // the registration holds the only reference now
  // A failed registration returns at once, because the descriptor was never written and there is
  // nothing to undo.
  if (!token) return base::fail(platform_error_from_windows(token.error()));

  auto enable = [&]() -> GattResult<void> {
    auto properties = characteristic.characteristic_properties();
    if (!properties) return base::fail(platform_error_from_windows(properties.error()));
    GattClientCharacteristicConfigurationDescriptorValue value;
    // Notify wins when both bits are set. Indicate alone enables indicate, and neither bit fails
    // before any write.
    if ((*properties & winport::gatt_property::notify) != 0) {
      value = GattClientCharacteristicConfigurationDescriptorValue::notify;
    } else if ((*properties & winport::gatt_property::indicate) != 0) {
      value = GattClientCharacteristicConfigurationDescriptorValue::indicate;
    } else {
      return base::fail(model::PlatformError::gatt_operation_failed("特征不支持 Notify 或 Indicate"));
    }
    auto status = characteristic.write_client_characteristic_configuration_descriptor(value);
    if (!status) return base::fail(platform_error_from_windows(status.error()));
    if (*status != GattCommunicationStatus::success) {
      return base::fail(model::PlatformError::gatt_operation_failed(status_text("订阅 GATT 通知", *status)));
    }
    return {};
  };
  auto enabled = enable();
  if (enabled) return *token;

  (void)characteristic.remove_value_changed(*token);
  (void)unsubscribe_notifications(characteristic);
  link_log_line("ble_subscription_rollback result=completed reason=subscription_setup_failed retryable=true");
  return base::fail(std::move(enabled).error());
}

GattResult<void> unsubscribe_notifications(const winport::GattCharacteristic& characteristic) {
  auto status = characteristic.write_client_characteristic_configuration_descriptor(
      GattClientCharacteristicConfigurationDescriptorValue::none);
  if (!status) return base::fail(platform_error_from_windows(status.error()));
  if (*status != GattCommunicationStatus::success) {
    return base::fail(model::PlatformError::gatt_operation_failed(status_text("取消 GATT 通知", *status)));
  }
  return {};
}

// --- Rollback of a failed connect -------------------------------------------------------------

void release_pending_set(PendingGattObjects& pending) {
  if (!pending.device) return;
  // These count every undo step that ran and feed only the log line at the end.
  std::uint32_t attempted = 0;
  std::uint32_t failures = 0;
  auto count = [&](bool ok) {
    ++attempted;
    if (!ok) ++failures;
  };

  if (pending.audio_subscribed) {
    // Each flag is cleared before its removal is tried, so a second call never retries or recounts
    // it.
    pending.audio_subscribed = false;
    count(pending.audio && pending.audio->remove_value_changed(pending.audio_token).has_value());
  }
  if (pending.control_subscribed) {
    pending.control_subscribed = false;
    count(pending.control && pending.control->remove_value_changed(pending.control_token).has_value());
  }
  if (pending.status_registered) {
    pending.status_registered = false;
    count(pending.device->remove_connection_status_changed(pending.status_token).has_value());
  }
  // Descriptors go back to none only after the handlers are removed, for every characteristic
  // present, even one whose subscription never got that far.
  if (pending.audio) count(unsubscribe_notifications(*pending.audio).has_value());
  if (pending.control) count(unsubscribe_notifications(*pending.control).has_value());
  if (pending.connection_request) {
    // Each object is moved out and its optional reset before close, so the set no longer holds it
    // even when close fails.
    auto request = std::move(*pending.connection_request);
    pending.connection_request.reset();
    count(request.close().has_value());
  }
  if (pending.service) {
    auto service = std::move(*pending.service);
    pending.service.reset();
    count(service.close().has_value());
  }
  {
    // The device is closed last, after the request and service obtained from it; the early return
    // guarantees it is present.
    auto device = std::move(*pending.device);
    pending.device.reset();
    count(device.close().has_value());
  }
  // For example, five steps with one failed close log result=partial attempted=5 failures=1.
  link_log_line(std::string("ble_partial_cleanup result=") + (failures == 0 ? "ok" : "partial") +
                " attempted=" + std::to_string(attempted) + " failures=" + std::to_string(failures) +
                " reason=connect_stage_failed retryable=true");
}

}  // namespace quelto::windows
