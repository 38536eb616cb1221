#pragma once
// Bluetooth radio recovery: when the BLE stack keeps failing new connections, switch the
// radio off and on through the Windows radio API; when that API itself is gone (the stack
// answers E_ABORT or 0x80070008), restart the USB Bluetooth adapter with the PnP utility,
// elevated behind the user's consent, at most once per run (re-armed by a connection that
// works). Preparation at start-up finds the radio and asks for radio control access once,
// so that a later recovery needs no prompt.
//
// Every step writes a diagnostic line (radio_cycle, pnp_radio_recovery,
// radio_recovery_prepare, and the resource probe with reason radio_enumerate_failed)
// through link_log_line. Every wait goes through the clock. The operations block the
// calling thread: a cycle up to about 18 s, the PnP path up to 45 s for the helper and 15 s
// for the stack.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "winport/ble.h"
#include "winport/world.h"

namespace quelto::windows {

// Success, or the text shown to the user (Chinese).
using RadioRecoveryResult = base::Expected<void, std::string>;

// "RadioAccessStatus(2)": how an access status appears in log lines and messages.
std::string radio_access_status_text(winport::RadioAccessStatus status);

// E_ABORT or 0x80070008 while asking for access or enumerating radios: the BLE stack is
// unavailable and only the PnP restart can help.
bool is_radio_stack_unavailable(const winport::WinError& error);

// The recovery state of one run: whether radio access was granted, whether the PnP restart
// was already requested, and the last Bluetooth radio found. The program uses the
// process-wide instance; tests build their own on a world and a manual clock. Thread-safe.
class BluetoothRadioRecovery {
 public:
  // On the process-wide world and clock, looked up at each use.
  BluetoothRadioRecovery();
  BluetoothRadioRecovery(winport::World& world, base::Clock& clock);
  BluetoothRadioRecovery(const BluetoothRadioRecovery&) = delete;
  BluetoothRadioRecovery& operator=(const BluetoothRadioRecovery&) = delete;

  // Switches the Bluetooth radio off, waits for Off (5 s), 2 s, on and waits for On (5 s),
  // with one more switch-on 1 s later if that was not confirmed. Falls back to
  // run_pnp_radio_recovery when the stack is unavailable.
  RadioRecoveryResult radio_cycle();
  // The elevated adapter restart; once per run until refresh_radio_cache_after_connection.
  RadioRecoveryResult run_pnp_radio_recovery();
  // At start-up: finds and keeps the radio, asks for radio control access. Never fails.
  void prepare_radio_recovery();
  // After a connection succeeded: re-arms the PnP path, and finds the radio when none is
  // kept yet. Never fails.
  void refresh_radio_cache_after_connection();

  // --- Supporting operations ---
  // The first Bluetooth radio of Radio.GetRadiosAsync; when that fails (logged with a
  // resource probe) or finds none (logged), the device query's answer.
  winport::WinResult<std::optional<winport::Radio>> find_bluetooth_radio();
  winport::WinResult<std::optional<winport::Radio>> find_radio_by_snapshot();
  // DeviceInformation.FindAllAsync(Radio.GetDeviceSelector) and Radio.FromIdAsync.
  winport::WinResult<std::optional<winport::Radio>> find_radio_by_device_query();
  // Polls the radio's state every 50 ms for up to 5 s: whether it reached `target`.
  winport::WinResult<bool> wait_radio_state(const winport::Radio& radio, winport::RadioPowerState target);
  // SetStateAsync(On): the access status.
  winport::WinResult<winport::RadioAccessStatus> request_radio_on(const winport::Radio& radio);
  void store_prewarmed_radio(const winport::Radio& radio);
  std::optional<winport::Radio> prewarmed_radio() const;

  bool radio_access_allowed() const { return radio_access_allowed_.load(); }
  bool pnp_recovery_requested() const { return pnp_recovery_requested_.load(); }

 private:
  winport::World& world() const;
  base::Clock& clock() const;
  std::int64_t elapsed_ms(base::Clock::Instant start) const;

  winport::World* world_ = nullptr;  // null: the process-wide world
  base::Clock* clock_ = nullptr;     // null: the process-wide clock
  std::atomic<bool> radio_access_allowed_{false};
  std::atomic<bool> pnp_recovery_requested_{false};
  mutable std::mutex prewarmed_m_;
  std::optional<winport::Radio> prewarmed_;
};

// The process-wide recovery state (never destroyed), and its operations.
BluetoothRadioRecovery& bluetooth_radio_recovery();
RadioRecoveryResult radio_cycle();
void prepare_radio_recovery();
void refresh_radio_cache_after_connection();

}  // namespace quelto::windows
