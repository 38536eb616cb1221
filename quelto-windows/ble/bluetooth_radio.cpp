/*
 * Recovers the Bluetooth radio for the BLE workers. radio_cycle obtains radio access (kept once
 * granted), takes the cached radio or enumerates one, turns it off, waits, and turns it back on
 * with one retry. When the WinRT radio stack answers kEAbort or kENotEnoughMemory, radio_cycle
 * instead calls run_pnp_radio_recovery. That function restarts the single USB Bluetooth adapter
 * through an elevated pnputil, then waits until a radio shows up again; it runs once until
 * re-armed. prepare_radio_recovery fills the radio cache and access flag ahead of need, and
 * refresh_radio_cache_after_connection re-arms the restart. The free functions all route to one
 * process-wide instance.
 */
#include "quelto-windows/ble/bluetooth_radio.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"
#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/resource_probe.h"
#include "winport/devices.h"
#include "winport/setupapi.h"
#include "winport/shell_execute.h"

namespace quelto::windows {

using winport::Radio;
using winport::RadioAccessStatus;
using winport::RadioPowerState;
using winport::WinError;
using winport::WinResult;
using namespace std::chrono_literals;

namespace {

// radio_cycle's state_timeout log line and its message both spell out 5 seconds, so this value and
// that text go together.
constexpr auto kStateWait = 5s;
// 5 s polled every 50 ms is about 100 state reads per wait.
constexpr auto kStatePoll = 50ms;
constexpr auto kOffBeforeOn = 2000ms;
constexpr auto kOnRetryDelay = 1000ms;
// Kept as a plain millisecond count because process.wait takes one: 45 seconds.
constexpr std::uint32_t kHelperWaitMs = 45000;
// After a successful restart, at most about 30 snapshot polls (15 s at 500 ms) look for the radio.
constexpr auto kStackVerifyWait = 15s;
constexpr auto kStackVerifyPoll = 500ms;
// Bounds the instance id before it is quoted onto the helper's command line.
constexpr std::size_t kMaxInstanceIdBytes = 512;

// A failed step of the adapter restart: its log code and the user's message.
struct PnpFailure {
  std::string_view code;
  std::string_view message;
};

// The set failing to open and the walk failing share one log code; only the user's message tells
// them apart.
constexpr PnpFailure kSetUnavailable{"adapter_enumeration_failed", "无法枚举蓝牙适配器设备节点"};
constexpr PnpFailure kWalkFailed{"adapter_enumeration_failed", "枚举蓝牙适配器设备节点失败"};
constexpr PnpFailure kPropertyFailed{"adapter_property_failed", "读取蓝牙适配器属性失败"};
constexpr PnpFailure kIdentityFailed{"adapter_identity_failed", "读取蓝牙适配器设备标识失败"};
constexpr PnpFailure kAdapterMissing{"adapter_missing", "未找到可恢复的 USB 蓝牙适配器"};
constexpr PnpFailure kAdapterAmbiguous{"adapter_ambiguous", "检测到多个 USB 蓝牙适配器，无法安全选择恢复目标"};
constexpr PnpFailure kIdentityInvalid{"adapter_identity_invalid", "蓝牙适配器设备标识无效"};
constexpr PnpFailure kSystemPathMissing{"system_path_missing", "无法定位 Windows 系统目录"};
constexpr PnpFailure kToolMissing{"pnputil_missing", "Windows PnP 设备恢复工具不可用"};
// run_pnp_radio_recovery logs this code alone with retryable=false.
constexpr PnpFailure kElevationCancelled{"elevation_cancelled", "蓝牙适配器自动恢复未获得系统授权"};
constexpr PnpFailure kLaunchFailed{"helper_launch_failed", "无法启动蓝牙适配器自动恢复"};
constexpr PnpFailure kProcessMissing{"helper_process_missing", "蓝牙适配器自动恢复进程未启动"};
constexpr PnpFailure kHelperTimeout{"helper_timeout", "蓝牙适配器自动恢复超时"};
constexpr PnpFailure kResultFailed{"helper_result_failed", "无法读取蓝牙适配器自动恢复结果"};
constexpr PnpFailure kHelperFailed{"helper_failed", "Windows 未能重启蓝牙适配器"};
constexpr PnpFailure kStackStillDown{"stack_verification_failed", "蓝牙适配器已请求重启，但系统 BLE 栈仍不可用"};

// A string property's bytes (little-endian UTF-16) as text, up to its first NUL.
std::string utf16le_text(const std::vector<std::uint8_t>& bytes) {
  return wide_buffer_to_string(base::utf16le_units(bytes));
}

// Closes the device information set on every path out.
class DeviceInfoSetGuard {
 public:
  // Only a reference is kept, so the set must outlive the guard. In find_usb_bluetooth_adapters
  // the set is declared first, so it is destroyed after the guard.
  explicit DeviceInfoSetGuard(const winport::DeviceInfoSet& set) : set_(set) {}
  DeviceInfoSetGuard(const DeviceInfoSetGuard&) = delete;
  DeviceInfoSetGuard& operator=(const DeviceInfoSetGuard&) = delete;
  ~DeviceInfoSetGuard() { (void)winport::setup_di_destroy_device_info_list(set_); }

 private:
  const winport::DeviceInfoSet& set_;
};

// The instance ids of the present Bluetooth-class nodes driven by the USB Bluetooth
// adapter driver.
base::Expected<std::vector<std::string>, PnpFailure> find_usb_bluetooth_adapters(winport::World& world) {
  // Only present nodes of the Bluetooth device class are walked.
  auto set = winport::setup_di_get_class_devs(winport::kGuidDevClassBluetooth, winport::kDigcfPresent, world);
  if (!set) return base::fail(kSetUnavailable);
  const DeviceInfoSetGuard guard(*set);
  std::vector<std::string> adapters;
  for (std::uint32_t index = 0;; ++index) {
    auto data = winport::setup_di_enum_device_info(*set, index);
    if (!data) {
      // kErrorNoMoreItems is the normal end of the walk. Any other enumeration error fails the
      // whole search.
      if (data.error().error == winport::kErrorNoMoreItems) break;
      return base::fail(kWalkFailed);
    }
    // Size query: a zero-length call either succeeds with the value, whose size is taken, or fails
    // and reports required_size. The second call then reads that many bytes.
    auto size = winport::setup_di_get_device_property(*set, *data, winport::kDevPKeyDeviceService, 0);
    const auto service_size = size ? static_cast<std::uint32_t>(size->value.size()) : size.error().required_size;
    // A node without a service property is skipped, not treated as an error.
    if (service_size == 0) continue;  // no driver service: not an adapter
    auto service = winport::setup_di_get_device_property(*set, *data, winport::kDevPKeyDeviceService, service_size);
    if (!service) return base::fail(kPropertyFailed);
    // Only nodes whose service is bthusb, in any letter case, count as adapters.
    if (!base::equals_ignoring_ascii_case(utf16le_text(service->value), "bthusb")) continue;

    auto id_size = winport::setup_di_get_device_instance_id(*set, *data, 0);
    const auto id_length = id_size ? static_cast<std::uint32_t>(id_size->size()) : id_size.error().required_size;
    // Unlike a missing service, an id that cannot be sized fails the whole search instead of
    // skipping the node.
    if (id_length == 0) return base::fail(kIdentityFailed);
    auto id = winport::setup_di_get_device_instance_id(*set, *data, id_length);
    if (!id) return base::fail(kIdentityFailed);
    adapters.push_back(wide_buffer_to_string(*id));
  }
  // May be empty or hold several ids; restart_usb_adapter demands exactly one.
  return adapters;
}

// The id goes between double quotes on the helper's command line.
bool is_safe_instance_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxInstanceIdBytes) return false;
  // The explicit length 4 keeps the embedded NUL in the set. NUL, CR, LF and a double quote are
  // all refused, since any of them could end or split the quoted argument.
  return id.find_first_of(std::string_view("\0\n\r\"", 4)) == std::string_view::npos;
}

std::string passed_or_failed(bool passed) { return passed ? "passed" : "failed"; }

// Failures whose code tells that memory ran out are reported as such; the rest alike.
std::string_view prepare_error_code(const WinError& error) {
  // Every other failure shares the prepare_failed code.
  return error.hresult == winport::kENotEnoughMemory ? "windows_resource_exhausted" : "prepare_failed";
}

}  // namespace

std::string radio_access_status_text(RadioAccessStatus status) {
  // Logs the enum's integer value, e.g. a status of 2 gives RadioAccessStatus(2).
  return "RadioAccessStatus(" + std::to_string(static_cast<std::int32_t>(status)) + ")";
}

bool is_radio_stack_unavailable(const WinError& error) {
  // These two HRESULTs are the ones that send radio_cycle to the PnP restart instead of failing
  // outright.
  return error.hresult == winport::kEAbort || error.hresult == winport::kENotEnoughMemory;
}

BluetoothRadioRecovery::BluetoothRadioRecovery() = default;

BluetoothRadioRecovery::BluetoothRadioRecovery(winport::World& world, base::Clock& clock)
    : world_(&world), clock_(&clock) {}

// A default-constructed instance, like the process-wide one, uses the process-wide world and
// default clock.
winport::World& BluetoothRadioRecovery::world() const { return world_ != nullptr ? *world_ : winport::world(); }

base::Clock& BluetoothRadioRecovery::clock() const { return clock_ != nullptr ? *clock_ : base::default_clock(); }

std::int64_t BluetoothRadioRecovery::elapsed_ms(base::Clock::Instant start) const {
  // Truncates toward zero, so 1999.6 ms logs as 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count();
}

// --- Finding the radio ----------------------------------------------------------------------

WinResult<std::optional<Radio>> BluetoothRadioRecovery::find_radio_by_snapshot() {
  // The first radio whose kind is bluetooth wins. A kind-read error on an earlier radio fails the
  // search even if a later radio would match.
  auto radios = Radio::get_radios(world());
  if (!radios) return base::fail(radios.error());
  for (const Radio& radio : *radios) {
    auto kind = radio.kind();
    if (!kind) return base::fail(kind.error());
    if (*kind == winport::RadioKind::bluetooth) return std::optional<Radio>(radio);
  }
  return std::optional<Radio>();
}

WinResult<std::optional<Radio>> BluetoothRadioRecovery::find_radio_by_device_query() {
  auto selector = Radio::get_device_selector(world());
  if (!selector) return base::fail(selector.error());
  auto devices = winport::DeviceInformation::find_all(*selector, world());
  if (!devices) return base::fail(devices.error());
  for (const winport::DeviceInformation& device : *devices) {
    auto id = device.id();
    if (!id) return base::fail(id.error());
    auto radio = Radio::from_id(*id, world());
    if (!radio) return base::fail(radio.error());
    // from_id can return no radio for a device; such devices are skipped.
    if (!*radio) continue;
    auto kind = (*radio)->kind();
    if (!kind) return base::fail(kind.error());
    if (*kind == winport::RadioKind::bluetooth) return radio;
  }
  return std::optional<Radio>();
}

WinResult<std::optional<Radio>> BluetoothRadioRecovery::find_bluetooth_radio() {
  // A snapshot error and an empty snapshot both fall back to the device query. Only the error is
  // logged with a process resource snapshot.
  auto snapshot = find_radio_by_snapshot();
  if (!snapshot) {
    const WinError& e = snapshot.error();
    link_log_line(collect_process_resource_snapshot(
        "radio_enumerate_failed", "reason=snapshot_failed method=device_query hresult=" + winport::hresult_hex(e.hresult) +
                                      " raw_error=" + e.text()));
    return find_radio_by_device_query();
  }
  if (*snapshot) return snapshot;
  link_log_line("radio_cycle stage=enumerate phase=fallback reason=snapshot_empty method=device_query");
  return find_radio_by_device_query();
}

WinResult<bool> BluetoothRadioRecovery::wait_radio_state(const Radio& radio, RadioPowerState target) {
  // The state is read before the deadline is checked, so one read still happens at or after the
  // deadline. A read error ends the wait as an error, while a timeout ends it as false.
  const auto deadline = clock().now() + kStateWait;
  for (;;) {
    auto state = radio.state();
    if (!state) return base::fail(state.error());
    if (*state == target) return true;
    if (clock().now() >= deadline) return false;
    clock().sleep_for(kStatePoll);
  }
}

WinResult<RadioAccessStatus> BluetoothRadioRecovery::request_radio_on(const Radio& radio) {
  return radio.set_state(RadioPowerState::on);
}

void BluetoothRadioRecovery::store_prewarmed_radio(const Radio& radio) {
  // previous is declared before the lock, so the replaced Radio is destroyed only after the lock
  // is released.
  std::optional<Radio> previous;
  std::lock_guard lock(prewarmed_m_);
  previous = std::exchange(prewarmed_, radio);
}

std::optional<Radio> BluetoothRadioRecovery::prewarmed_radio() const {
  std::lock_guard lock(prewarmed_m_);
  return prewarmed_;
}

// --- The radio cycle ------------------------------------------------------------------------

RadioRecoveryResult BluetoothRadioRecovery::radio_cycle() {
  const auto start = clock().now();
  link_log_line("radio_cycle stage=request_access phase=requested");

  RadioAccessStatus access = RadioAccessStatus::allowed;
  // Access is requested only until it has once been allowed. This file never sets the flag back to
  // false.
  if (!radio_access_allowed_.load()) {
    auto asked = Radio::request_access(world());
    if (!asked) {
      // A stack-unavailable error here goes to the PnP restart; any other request error fails the
      // cycle as retryable.
      if (is_radio_stack_unavailable(asked.error())) {
        link_log_line(
            "radio_cycle stage=request_access phase=fallback method=pnp_restart reason=winrt_stack_unavailable");
        return run_pnp_radio_recovery();
      }
      link_log_line(
          "radio_cycle stage=request_access phase=completed terminal_result=failed error_code=request_failed "
          "retryable=true");
      return base::fail("请求蓝牙无线电控制权限失败：" + asked.error().text());
    }
    access = *asked;
    if (access == RadioAccessStatus::allowed) radio_access_allowed_.store(true);
  }
  const bool granted = access == RadioAccessStatus::allowed;
  link_log_line("radio_cycle stage=request_access phase=completed terminal_result=" + passed_or_failed(granted) +
                " access_status=" + radio_access_status_text(access));
  if (!granted) return base::fail("蓝牙无线电控制权限不可用（" + radio_access_status_text(access) + "）");

  // A cached radio skips enumeration. A freshly found radio is cached, so the next cycle skips
  // enumeration too.
  std::optional<Radio> radio = prewarmed_radio();
  if (radio) {
    link_log_line("radio_cycle stage=enumerate phase=completed terminal_result=passed source=prewarmed_cache");
  } else {
    auto found = find_bluetooth_radio();
    if (!found) {
      if (is_radio_stack_unavailable(found.error())) {
        link_log_line("radio_cycle stage=enumerate phase=fallback method=pnp_restart reason=winrt_stack_unavailable");
        return run_pnp_radio_recovery();
      }
      link_log_line(
          "radio_cycle stage=enumerate phase=completed terminal_result=failed error_code=enumeration_failed "
          "retryable=true");
      return base::fail("枚举蓝牙无线电失败：" + found.error().text());
    }
    if (!*found) {
      link_log_line(
          "radio_cycle stage=enumerate phase=completed terminal_result=failed error_code=bluetooth_radio_missing "
          "retryable=false");
      // Logged as not retryable: cycling cannot help when no radio exists.
      return base::fail(std::string("未找到蓝牙无线电"));
    }
    radio = *found;
    store_prewarmed_radio(*radio);
  }

  link_log_line("radio_cycle stage=radio_off phase=requested");
  auto off = radio->set_state(RadioPowerState::off);
  if (!off) {
    link_log_line(
        "radio_cycle stage=radio_off phase=completed terminal_result=failed error_code=set_failed retryable=true");
    return base::fail("关闭蓝牙无线电失败：" + off.error().text());
  }
  // set_state reports an access status; any status other than allowed is logged as set_denied.
  if (*off != RadioAccessStatus::allowed) {
    link_log_line("radio_cycle stage=radio_off phase=completed terminal_result=failed error_code=set_denied access_status=" +
                  radio_access_status_text(*off) + " retryable=false");
    return base::fail("关闭蓝牙无线电未获允许（" + radio_access_status_text(*off) + "）");
  }
  auto is_off = wait_radio_state(*radio, RadioPowerState::off);
  if (!is_off) return base::fail("读取蓝牙无线电关闭状态失败：" + is_off.error().text());
  // false means the radio still was not off after 5 s of polling.
  if (!*is_off) {
    link_log_line(
        "radio_cycle stage=radio_off phase=completed terminal_result=failed error_code=state_timeout retryable=true "
        "elapsed_ms=5000");
    return base::fail(std::string("关闭蓝牙无线电在 5 秒内未生效"));
  }
  link_log_line("radio_cycle stage=radio_off phase=completed terminal_result=passed elapsed_ms=" +
                std::to_string(elapsed_ms(start)));

  // Worst case the cycle takes about 5 s (off wait) + 2 s + 5 s (on wait) + 1 s + 5 s, roughly 18
  // s plus the calls themselves.
  clock().sleep_for(kOffBeforeOn);
  // Every first-attempt failure, whether an error, a denial or no on state within 5 s, falls
  // silently through to the retry.
  if (auto first = request_radio_on(*radio); first && *first == RadioAccessStatus::allowed) {
    if (auto on = wait_radio_state(*radio, RadioPowerState::on); on && *on) {
      link_log_line("radio_cycle stage=radio_on phase=completed terminal_result=passed elapsed_ms=" +
                    std::to_string(elapsed_ms(start)));
      return {};
    }
  }

  // One more attempt; after that the next recovery window retries.
  clock().sleep_for(kOnRetryDelay);
  auto second = request_radio_on(*radio);
  // A call error on the retry reports the error text. A denial or a timeout falls through to the
  // final not-confirmed message with the access status.
  if (!second) return base::fail("蓝牙无线电恢复打开失败：" + second.error().text() + "，将在后续自动恢复窗口重试");
  if (*second == RadioAccessStatus::allowed) {
    if (auto on = wait_radio_state(*radio, RadioPowerState::on); on && *on) {
      link_log_line("radio_cycle stage=radio_on phase=completed terminal_result=passed retry=true elapsed_ms=" +
                    std::to_string(elapsed_ms(start)));
      return {};
    }
  }
  return base::fail("蓝牙无线电恢复打开未确认（访问状态 " + radio_access_status_text(*second) +
                    "），将在后续自动恢复窗口重试");
}

// --- The PnP restart ------------------------------------------------------------------------

namespace {

// Steps of the restart from the device walk to the stack check; the radio found is stored
// by the caller.
base::Expected<Radio, PnpFailure> restart_usb_adapter(BluetoothRadioRecovery& recovery, winport::World& world,
                                                      base::Clock& clock) {
  auto adapters = find_usb_bluetooth_adapters(world);
  if (!adapters) return base::fail(adapters.error());
  // Both zero and several bthusb adapters stop the restart before anything is launched.
  if (adapters->empty()) return base::fail(kAdapterMissing);
  if (adapters->size() > 1) return base::fail(kAdapterAmbiguous);
  const std::string& instance_id = adapters->front();
  if (!is_safe_instance_id(instance_id)) return base::fail(kIdentityInvalid);

  // The tool's folder is the system directory Windows reports; an environment variable
  // could name any folder.
  auto system_dir = winport::get_system_directory(world);
  if (!system_dir || system_dir->empty()) return base::fail(kSystemPathMissing);
  std::string tool = *system_dir;
  // A trailing backslash is added only when missing, e.g. C:\Windows\System32 becomes
  // C:\Windows\System32\pnputil.exe.
  if (tool.back() != '\\') tool += '\\';
  tool += "pnputil.exe";
  auto attributes = winport::get_file_attributes(tool, world);
  // A missing file, or a directory of that name, counts as the tool being absent.
  if (!attributes || (*attributes & winport::kFileAttributeDirectory) != 0) return base::fail(kToolMissing);

  winport::ShellExecuteInfo info;
  info.cb_size = winport::kShellExecuteInfoSize;
  // NoCloseProcess returns the process handle to wait on, NoAsync finishes the launch before the
  // call returns, and FlagNoUi suppresses error dialogs. The runas verb asks for elevation, so a
  // declined prompt comes back as kErrorCancelled.
  info.mask = winport::kSeeMaskNoCloseProcess | winport::kSeeMaskNoAsync | winport::kSeeMaskFlagNoUi;
  info.hwnd = 0;
  info.verb = "runas";
  info.file = tool;
  // The id is wrapped in double quotes, which is why is_safe_instance_id rejects quotes and line
  // breaks.
  info.parameters = "/restart-device \"" + instance_id + "\"";
  info.show = winport::kSwHide;
  auto launched = winport::shell_execute_ex(info, world);
  if (!launched) return base::fail(launched.error() == winport::kErrorCancelled ? kElevationCancelled : kLaunchFailed);
  const winport::ProcessHandle& process = *launched;
  if (!process.valid()) return base::fail(kProcessMissing);
  // Waits up to 45000 ms; anything other than signaled, a timeout included, counts as the helper
  // timing out.
  if (process.wait(kHelperWaitMs) != winport::WaitResult::signaled) {
    // Left running: killing an elevated system tool midway could leave the adapter worse.
    (void)process.close();
    return base::fail(kHelperTimeout);
  }
  auto exit_code = process.exit_code();
  (void)process.close();
  // An unreadable exit code and a nonzero one are reported separately.
  if (!exit_code) return base::fail(kResultFailed);
  if (*exit_code != 0) return base::fail(kHelperFailed);

  // Polls the snapshot every 500 ms for up to 15 s. A snapshot error counts the same as no radio
  // yet.
  const auto deadline = clock.now() + kStackVerifyWait;
  for (;;) {
    auto radio = recovery.find_radio_by_snapshot();
    if (radio && *radio) return **radio;
    if (clock.now() >= deadline) return base::fail(kStackStillDown);
    clock.sleep_for(kStackVerifyPoll);
  }
}

}  // namespace

RadioRecoveryResult BluetoothRadioRecovery::run_pnp_radio_recovery() {
  // exchange lets only the first call per arming proceed. Later calls fail at once with this
  // message until refresh_radio_cache_after_connection resets the flag.
  if (pnp_recovery_requested_.exchange(true)) {
    return base::fail(std::string("本次运行已请求过系统级蓝牙恢复；应用将继续自动重连"));
  }
  const auto start = clock().now();
  link_log_line("pnp_radio_recovery phase=requested reason=winrt_stack_unavailable elevation=required");
  auto restarted = restart_usb_adapter(*this, world(), clock());
  if (!restarted) {
    const PnpFailure& f = restarted.error();
    // The codes are compared, not the structs. Only a declined elevation is logged as not
    // retryable.
    const bool retryable = f.code != kElevationCancelled.code;
    link_log_line("pnp_radio_recovery phase=completed terminal_result=failed error_code=" + std::string(f.code) +
                  " retryable=" + (retryable ? "true" : "false") + " elapsed_ms=" + std::to_string(elapsed_ms(start)));
    return base::fail(std::string(f.message));
  }
  // The radio that reappeared becomes the cache, so the next radio_cycle skips enumeration.
  store_prewarmed_radio(*restarted);
  link_log_line("pnp_radio_recovery phase=completed terminal_result=passed elapsed_ms=" +
                std::to_string(elapsed_ms(start)));
  return {};
}

// --- Preparation and refresh ----------------------------------------------------------------

void BluetoothRadioRecovery::prepare_radio_recovery() {
  const auto start = clock().now();
  link_log_line("radio_recovery_prepare phase=requested");
  auto found = find_bluetooth_radio();
  // Failures are only logged and never returned. cache=unavailable means nothing was stored.
  if (!found) {
    link_log_line("radio_recovery_prepare phase=completed terminal_result=failed error_code=" +
                  std::string(prepare_error_code(found.error())) + " cache=unavailable retryable=true elapsed_ms=" +
                  std::to_string(elapsed_ms(start)));
    return;
  }
  if (!*found) {
    link_log_line(
        "radio_recovery_prepare phase=completed terminal_result=failed error_code=bluetooth_radio_missing "
        "cache=unavailable retryable=true elapsed_ms=" +
        std::to_string(elapsed_ms(start)));
    return;
  }
  store_prewarmed_radio(**found);

  // Shared by both success paths: access already granted, or granted just now.
  auto passed = [&] {
    link_log_line("radio_recovery_prepare phase=completed terminal_result=passed cache=ready access=allowed elapsed_ms=" +
                  std::to_string(elapsed_ms(start)));
  };
  if (radio_access_allowed_.load()) {
    passed();
    return;
  }
  auto asked = Radio::request_access(world());
  if (!asked) {
    // From here on the radio is already cached, so failures log cache=ready.
    link_log_line("radio_recovery_prepare phase=completed terminal_result=failed error_code=" +
                  std::string(prepare_error_code(asked.error())) + " cache=ready retryable=true elapsed_ms=" +
                  std::to_string(elapsed_ms(start)));
    return;
  }
  if (*asked == RadioAccessStatus::allowed) {
    radio_access_allowed_.store(true);
    passed();
    return;
  }
  link_log_line(
      "radio_recovery_prepare phase=completed terminal_result=failed error_code=access_denied cache=ready "
      "retryable=true elapsed_ms=" +
      std::to_string(elapsed_ms(start)));
}

void BluetoothRadioRecovery::refresh_radio_cache_after_connection() {
  // A successful connection re-arms the PnP restart. The cache is filled only when empty, and a
  // failed lookup leaves it empty without logging.
  pnp_recovery_requested_.store(false);
  if (prewarmed_radio()) return;
  auto found = find_bluetooth_radio();
  if (!found || !*found) return;
  store_prewarmed_radio(**found);
  link_log_line("radio_recovery_prepare phase=completed terminal_result=passed cache=refreshed_after_connection");
}

// --- The process-wide state -----------------------------------------------------------------

BluetoothRadioRecovery& bluetooth_radio_recovery() {
  // Allocated and never freed, so calls made late during process exit still find it. It is
  // default-constructed, so it uses the process-wide world and default clock.
  static BluetoothRadioRecovery* const instance = new BluetoothRadioRecovery();  // never destroyed
  return *instance;
}

RadioRecoveryResult radio_cycle() { return bluetooth_radio_recovery().radio_cycle(); }

void prepare_radio_recovery() { bluetooth_radio_recovery().prepare_radio_recovery(); }

void refresh_radio_cache_after_connection() { bluetooth_radio_recovery().refresh_radio_cache_after_connection(); }

}  // namespace quelto::windows
