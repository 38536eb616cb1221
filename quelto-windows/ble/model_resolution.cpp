#include "quelto-windows/ble/model_resolution.h"

#include <cstdint>
#include <span>
#include <string>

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

constexpr std::string_view kUnsupportedName = "请选择扫描结果中的受支持遥控器";
constexpr std::string_view kModelUnreadable = "未能读取遥控器型号，原按键方案已保留；请唤醒遥控器后连接";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

PlatformError windows_failure(const winport::WinError& error) { return platform_error_from_windows(error); }

}  // namespace

std::optional<RemoteModel> read_model_over_gatt(const winport::BluetoothLEDevice& device) {
  using winport::BluetoothCacheMode;
  using winport::GattCommunicationStatus;

  auto services = device.get_gatt_services_for_uuid(winport::kDeviceInformationServiceUuid, BluetoothCacheMode::cached);
  if (!services || services->status != GattCommunicationStatus::success || services->services.size() != 1) {
    // Services handed back beside a failure are dropped (closed) with the result.
    return std::nullopt;
  }
  const winport::GattDeviceService service = services->services[0];
  std::optional<RemoteModel> model;
  auto characteristics = service.get_characteristics_for_uuid(winport::kModelNumberStringUuid, BluetoothCacheMode::cached);
  if (characteristics && characteristics->status == GattCommunicationStatus::success &&
      characteristics->characteristics.size() == 1) {
    auto read = characteristics->characteristics[0].read_value(BluetoothCacheMode::cached);
    if (read && read->status == GattCommunicationStatus::success && is_valid_utf8(read->value)) {
      model = remote_model_from_model_number(
          std::string_view(reinterpret_cast<const char*>(read->value.data()), read->value.size()));
    }
  }
  (void)service.close();
  return model;
}

base::Expected<RemoteModel, PlatformError> resolve_remote_model(std::string_view device_id, winport::World& world) {
  winport::RuntimeScope runtime;
  auto init = winport::ro_initialize_multithreaded(world);
  if (!init) return base::fail(windows_failure(init.error()));
  runtime.initialised();

  auto info = winport::DeviceInformation::create_from_id(device_id, winport::DeviceInformationKind::association_endpoint,
                                                         world);
  if (!info) return base::fail(windows_failure(info.error()));
  auto name = info->name();
  if (!name) return base::fail(windows_failure(name.error()));

  if (!is_supported_remote_name(*name)) return base::fail(PlatformError::atvv_protocol(std::string(kUnsupportedName)));
  RemoteModel model = remote_model_from_name(*name);
  if (model != RemoteModel::unknown) return model;

  auto opened = winport::BluetoothLEDevice::from_id(device_id, world);
  if (!opened) return base::fail(windows_failure(opened.error()));
  if (!*opened) {
    // Windows answers a device it does not know with no object; report it as the lookup's
    // own failure.
    return base::fail(windows_failure(winport::win_error(winport::kEElementNotFound, world.ui_language())));
  }
  const winport::BluetoothLEDevice device = **opened;
  model = read_model_over_gatt(device).value_or(RemoteModel::unknown);
  (void)device.close();

  link_log_line("remote_pairing action=resolve_model source=gatt model=" + std::string(model::debug_name(model)));
  if (model == RemoteModel::unknown) return base::fail(PlatformError::atvv_protocol(std::string(kModelUnreadable)));
  return model;
}

}  // namespace quelto::windows
