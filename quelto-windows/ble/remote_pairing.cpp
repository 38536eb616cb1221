/*
 * Pairs a remote picked from the scan with Windows. run_remote_pairing takes a process-wide
 * try-lock, checks the endpoint name, and returns early when Windows already reports the device
 * paired. Otherwise it runs a basic pairing and, for two statuses, a custom pairing whose
 * confirmation requests go to answer_pairing_request. verify_paired opens the device by id as a
 * second source of the paired flag. It is used both before pairing and after a Failed status.
 */
#include "quelto-windows/ble/remote_pairing.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/ble.h"
#include "winport/devices.h"
#include "winport/runtime.h"

namespace quelto::windows {

using model::PlatformError;
using winport::DevicePairingKinds;
using winport::DevicePairingRequestedEventArgs;
using winport::DevicePairingResultStatus;
using winport::WinResult;

namespace {


// Admits one pairing at a time; only ever tried, so a second request never queues behind a
// Windows confirmation the user has not answered yet.
std::mutex& pairing_gate() {
  // A function-local static is created once, and its initialisation is thread-safe under C++11
  // rules.
  static std::mutex gate;
  return gate;
}

// status is the raw numeric pairing result, shown to the user as is.
PlatformError pairing_incomplete(int status) {
  return PlatformError::message("Windows 蓝牙配对未完成（状态 " + std::to_string(status) +
                                "），尚未开始语音连接。请保持遥控器处于配对模式，并处理 Windows "
                                "配对确认；需要 PIN 的设备请在 Windows 蓝牙设置中完成配对。");
}

// Runs on a Windows thread while the custom pairing waits. Only a plain confirmation is
// answered; PIN and password ceremonies need the user in the Windows Bluetooth settings.
WinResult<void> answer_pairing_request(const DevicePairingRequestedEventArgs& args) {
  auto kind = args.pairing_kind();
  // A kind that cannot be read is handed back to Windows as the handler's error, without
  // accepting.
  if (!kind) return base::fail(kind.error());
  link_log_line("remote_pairing action=pair phase=ceremony kind=" +
                std::to_string(static_cast<std::uint32_t>(*kind)));
  // Any other kind returns success without accepting, which leaves the request unanswered.
  if (*kind == DevicePairingKinds::confirm_only) return args.accept();
  return {};
}

}  // namespace

bool verify_paired(std::string_view device_id, winport::World& world) {
  std::optional<bool> paired;
  auto opened = winport::BluetoothLEDevice::from_id(device_id, world);
  // An unknown device can come back as a successful lookup with no object, which leaves paired
  // empty.
  if (opened && *opened) {
    const winport::BluetoothLEDevice device = **opened;
    if (auto info = device.device_information()) {
      if (auto pairing = info->pairing()) {
        if (auto is_paired = pairing->is_paired()) paired = *is_paired;
      }
    }
    // A failed close throws away the answer already read, so the result is logged as unavailable
    // and false is returned.
    if (!device.close()) paired.reset();
  }
  const char* result = !paired ? "unavailable" : *paired ? "paired" : "unpaired";
  link_log_line(std::string("remote_pairing action=verify_paired source=ble result=") + result);
  return paired.value_or(false);
}

base::Expected<void, PlatformError> run_remote_pairing(std::string_view device_id, winport::World& world,
                                                       base::Clock& clock) {
  // The lock is only tried, never waited for. It is held until the function returns, so every exit
  // path releases it.
  std::unique_lock gate(pairing_gate(), std::try_to_lock);
  if (!gate.owns_lock()) return base::fail(PlatformError::message(std::string(kPairingInProgressMessage)));

  winport::RuntimeScope runtime;
  if (auto init = winport::ro_initialize_multithreaded(world); !init) return base::fail(platform_error_from_windows(init.error()));
  runtime.initialised();

  auto info = winport::DeviceInformation::create_from_id(device_id, winport::DeviceInformationKind::association_endpoint,
                                                         world);
  if (!info) return base::fail(platform_error_from_windows(info.error()));
  auto name = info->name();
  if (!name) return base::fail(platform_error_from_windows(name.error()));
  // An unsupported name fails before any pairing state is read or any pairing starts.
  if (!is_supported_remote_name(*name)) return base::fail(PlatformError::atvv_protocol(std::string(kUnsupportedRemoteMessage)));

  auto pairing = info->pairing();
  if (!pairing) return base::fail(platform_error_from_windows(pairing.error()));
  auto is_paired = pairing->is_paired();
  if (!is_paired) return base::fail(platform_error_from_windows(is_paired.error()));
  // When the endpoint says unpaired, the BLE device is asked as well. Either answer of true ends
  // in success without pairing.
  if (*is_paired || verify_paired(device_id, world)) {
    link_log_line("remote_pairing action=pair phase=complete result=already_paired");
    return {};
  }

  // Timing starts only after the early exits, so elapsed_ms covers the pairing calls alone.
  const base::Clock::Instant start = clock.now();
  // can_pair is only logged; basic pairing is tried even when it is false.
  auto can_pair = pairing->can_pair();
  if (!can_pair) return base::fail(platform_error_from_windows(can_pair.error()));
  link_log_line(std::string("remote_pairing action=pair phase=requested mode=basic can_pair=") +
                (*can_pair ? "true" : "false"));

  auto basic = pairing->pair();
  if (!basic) return base::fail(platform_error_from_windows(basic.error()));
  // Kept as an int so the custom pass can overwrite it, and a single final decision covers both
  // paths.
  int status = static_cast<int>(basic->status);
  link_log_line("remote_pairing action=pair mode=basic status=" + std::to_string(status) +
                " elapsed_ms=" + std::to_string(base::ms_since(clock, start)));

  // Windows wants a ceremony handler, or the basic pairing gave up: confirm it ourselves.
  if (basic->status == DevicePairingResultStatus::required_handler_not_registered ||
      basic->status == DevicePairingResultStatus::failed) {
    auto custom = pairing->custom();
    if (!custom) return base::fail(platform_error_from_windows(custom.error()));
    // The handler is registered before the custom pair call, so a confirmation request raised
    // during that call reaches it.
    auto token = custom->add_pairing_requested(answer_pairing_request);
    if (!token) return base::fail(platform_error_from_windows(token.error()));
    link_log_line("remote_pairing action=pair phase=requested mode=custom_confirm_only");
    auto confirmed = custom->pair(DevicePairingKinds::confirm_only);
    if (!confirmed) {
      (void)custom->remove_pairing_requested(*token);
      return base::fail(platform_error_from_windows(confirmed.error()));
    }
    status = static_cast<int>(confirmed->status);
    link_log_line("remote_pairing action=pair mode=custom_confirm_only status=" + std::to_string(status) +
                  " elapsed_ms=" + std::to_string(base::ms_since(clock, start)));
    // A failed removal fails the whole call, even when the custom pairing itself reported Paired.
    if (auto removed = custom->remove_pairing_requested(*token); !removed) {
      return base::fail(platform_error_from_windows(removed.error()));
    }
  }

  // Without a custom pass this is still the basic status, for example 0 (Paired) or 3
  // (AlreadyPaired).
  const auto final_status = static_cast<DevicePairingResultStatus>(status);
  if (final_status == DevicePairingResultStatus::paired || final_status == DevicePairingResultStatus::already_paired) {
    return {};
  }
  // Windows sometimes reports Failed although the bond was made; ask it again.
  if (final_status == DevicePairingResultStatus::failed && verify_paired(device_id, world)) {
    link_log_line("remote_pairing action=pair phase=complete result=paired_after_refresh");
    return {};
  }
  return base::fail(pairing_incomplete(status));
}

}  // namespace quelto::windows
