#pragma once
// How a BLE worker keeps a lost remote coming back: an exponential backoff between reconnect
// attempts (2, 4, 8, 16, 30, 30 ... s), and, when failures pile up, a restart of the Bluetooth
// radio at most twice per recovery window with a cooldown between windows. A radio restart
// is never tried for failures that prove the stack itself is exhausted, nor while another
// remote of the multi-remote pool is connected.
//
// Everything here runs on the worker thread; the record's mutex is taken only for the field
// writes named, and the phase is published while it is held (record first, then registry).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/link/thread_id.h"

namespace quelto::windows {

inline constexpr std::chrono::seconds kReconnectInitialDelay{2};
inline constexpr std::chrono::seconds kReconnectMaxDelay{30};
// Consecutive failed reconnects that call for a radio restart, and restarts per window.
inline constexpr std::uint32_t kRadioRecoveryThreshold = 5;
inline constexpr std::uint32_t kRadioRecoveryMaxCycles = 2;
inline constexpr std::chrono::milliseconds kRadioRecoveryCooldown{60000};
// The next reconnect after a radio restart, whatever its outcome.
inline constexpr std::chrono::milliseconds kRadioRecoveryRetryDelay{2000};

inline constexpr std::string_view kStackUnavailableText = "蓝牙链路暂时不可用，正在持续重试…";

struct ReconnectBackoff {
  base::Clock::Duration initial = kReconnectInitialDelay;
  base::Clock::Duration max = kReconnectMaxDelay;
  base::Clock::Duration current = kReconnectInitialDelay;  // delay of the next scheduled attempt
  std::uint32_t attempt = 0;  // consecutive failed reconnects since the last reset; saturating

  void reset() {
    current = initial;
    attempt = 0;
  }
};

// The radio-recovery window: state 0 no restart yet in this window, 1 one done, 2 or more
// both done and cooling down until `cooldown`.
struct RecoveryWindow {
  std::uint32_t window = 1;
  std::uint32_t state = 0;
  std::optional<base::Clock::Instant> cooldown;

  void reset() {
    window = 1;
    state = 0;
    cooldown.reset();
  }
};

// A worker's whole reconnect state.
struct ReconnectState {
  ReconnectBackoff backoff;
  std::optional<base::Clock::Instant> deadline;  // the next attempt, when set
  RecoveryWindow recovery;
};

// Restarts the Bluetooth radio; an error text for the user when that did not work.
using RadioCycleFn = std::function<base::Expected<void, std::string>()>;

// Counts the failure, logs the scheduled line, arms the deadline at now + the current delay,
// doubles the delay (up to the maximum), and publishes phase reconnecting with the reconnect
// notice: `message` + "；将在 <s> 秒后进行第 <n> 次重连".
void schedule_reconnect(ConnectionSession& session, ReconnectState& state, base::Clock& clock,
                        std::string_view message);

// After a failed reconnect (already scheduled): decides whether to restart the radio, with
// the failure's error code, and runs the restart through `radio_cycle` (required). `self`
// is the calling worker's key in the phase registry.
void decide_radio_recovery(ConnectionSession& session, ReconnectState& state, base::Clock& clock,
                           std::string_view error_code, OsThreadId self, const RadioCycleFn& radio_cycle);

// The wake request (the voice key went down somewhere): a pending reconnect is tried now with
// a fresh backoff. Ignored while a GATT session exists, no reconnect is pending, there is no
// target or the worker is suspended. Returns whether it acted.
bool handle_wake_reconnect(ConnectionSession& session, ReconnectState& state, base::Clock& clock, bool has_gatt_session,
                           bool has_target, bool suspended);

}  // namespace quelto::windows
