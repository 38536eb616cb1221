/*
 * Resolves which voice remote a device id is. It reads the id's association endpoint, rejects
 * names no supported remote has, and returns the model when the name tells it. Only for names that
 * leave the model open does it open the BLE device and run read_model_over_gatt, which takes the
 * Device Information model number from Windows' GATT cache. The Windows Runtime is set up per call
 * through a RuntimeScope, and the scope is told only after initialisation has succeeded.
 */
#include "quelto-windows/ble/model_resolution.h"

#include <cstdint>
#include <span>
#include <string>

#include "base/unicode.h"
#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/devices.h"
#include "winport/remote_gatt.h"
#include "winport/runtime.h"

namespace quelto::windows {

using model::PlatformError;
using model::RemoteModel;

namespace {

// The failure text for a name that does not tell the model when the GATT read gives none either.
// resolve_remote_model wraps it in the protocol form.
constexpr std::string_view kModelUnreadable = "未能读取遥控器型号，原按键方案已保留；请唤醒遥控器后连接";

}  // namespace

std::optional<RemoteModel> read_model_over_gatt(const winport::BluetoothLEDevice& device) {
  using winport::BluetoothCacheMode;
  using winport::GattCommunicationStatus;

  // Cached mode asks Windows for what it already holds for the device, so a sleeping remote can
  // still be answered from the cache.
  auto services = device.get_gatt_services_for_uuid(winport::kDeviceInformationServiceUuid, BluetoothCacheMode::cached);
  // Exactly one Device Information service is required. A missing result, a status other than
  // success, or zero or several services all give nullopt.
  if (!services || services->status != GattCommunicationStatus::success || services->services.size() != 1) {
    // Services handed back beside a failure are dropped (closed) with the result.
    return std::nullopt;
  }
  const winport::GattDeviceService service = services->services[0];
  // Stays nullopt unless every step below succeeds and the number names a model.
  std::optional<RemoteModel> model;
  auto characteristics = service.get_characteristics_for_uuid(winport::kModelNumberStringUuid, BluetoothCacheMode::cached);
  if (characteristics && characteristics->status == GattCommunicationStatus::success &&
      characteristics->characteristics.size() == 1) {
    auto read = characteristics->characteristics[0].read_value(BluetoothCacheMode::cached);
    // The raw bytes are checked as UTF-8 before they are viewed as text. Invalid bytes leave the
    // model empty, the same as a failed read.
    if (read && read->status == GattCommunicationStatus::success && base::is_valid_utf8(read->value)) {
      // The number is trimmed and upper-cased first. For example, " rc001 " gives rc001, "G10"
      // gives g10, and any text containing ARN9 gives rc003.
      model = remote_model_from_model_number(
          std::string_view(reinterpret_cast<const char*>(read->value.data()), read->value.size()));
    }
  }
  (void)service.close();
  return model;
}

base::Expected<RemoteModel, PlatformError> resolve_remote_model(std::string_view device_id, winport::World& world) {
  winport::RuntimeScope runtime;
  // Every failure from here on returns before any pairing or GATT work and keeps the Windows
  // error.
  auto init = winport::ro_initialize_multithreaded(world);
  if (!init) return base::fail(platform_error_from_windows(init.error()));
  runtime.initialised();

  auto info = winport::DeviceInformation::create_from_id(device_id, winport::DeviceInformationKind::association_endpoint,
                                                         world);
  if (!info) return base::fail(platform_error_from_windows(info.error()));
  auto name = info->name();
  if (!name) return base::fail(platform_error_from_windows(name.error()));

  // An unsupported name fails before any BLE device is opened.
  if (!is_supported_remote_name(*name)) return base::fail(PlatformError::atvv_protocol(std::string(kUnsupportedRemoteMessage)));
  RemoteModel model = remote_model_from_name(*name);
  // A name that tells the model returns here, without opening the device and without a log line.
  if (model != RemoteModel::unknown) return model;

  auto opened = winport::BluetoothLEDevice::from_id(device_id, world);
  if (!opened) return base::fail(platform_error_from_windows(opened.error()));
  // The lookup itself succeeded but holds no device object, so the not-found error is built by
  // hand.
  if (!*opened) {
    // Windows answers a device it does not know with no object; report it as the lookup's
    // own failure.
    return base::fail(platform_error_from_windows(winport::win_error(winport::kEElementNotFound, world.ui_language())));
  }
  const winport::BluetoothLEDevice device = **opened;
  // A nullopt from the GATT read folds into unknown, so the single check below covers every failed
  // read.
  model = read_model_over_gatt(device).value_or(RemoteModel::unknown);
  (void)device.close();

  // The line is logged before the unknown check, so an unreadable model is recorded as well.
  link_log_line("remote_pairing action=resolve_model source=gatt model=" + std::string(model::debug_name(model)));
  if (model == RemoteModel::unknown) return base::fail(PlatformError::atvv_protocol(std::string(kModelUnreadable)));
  return model;
}

}  // namespace quelto::windows
