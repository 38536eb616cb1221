/*
 * Keeps a BLE worker's reconnect schedule and its Bluetooth radio recovery. schedule_reconnect
 * counts each failure and sets the next deadline from a doubling delay. decide_radio_recovery,
 * which is called after it, compares the failure count with the threshold and asks for at most two
 * radio restarts per recovery window, then waits out a cooldown before it opens the next window.
 * handle_wake_reconnect moves a pending deadline to now. Only the session record is written under
 * its mutex; the ReconnectState has no lock of its own.
 */
#include "quelto-windows/ble/reconnect_policy.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "quelto-model/link_state.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"

namespace quelto::windows {
namespace {

using model::ConnectionPhase;

// Stops at the maximum instead of wrapping to zero, because a wrap would restart the failure count
// that the thresholds are compared against.
std::uint32_t saturating_increment(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

void set_last_error(ConnectionSession& session, std::string text) {
  std::lock_guard lock(session.mutex);
  session.record.last_error = std::move(text);
}

// Walks a snapshot of the phase registry. The caller's own entry is skipped, so its own phase
// never counts as another remote.
bool another_remote_connected(OsThreadId self) {
  for (const auto& [worker, phase] : phase_registry_snapshot()) {
    if (worker != self && model::is_connected_phase(phase)) return true;
  }
  return false;
}

// Logs the request, shows a progress notice, runs the blocking restart, then rearms the next
// attempt kRadioRecoveryRetryDelay from now with a fresh backoff. The notice is written under a
// lock that is released before radio_cycle runs, so the record is never locked during the restart.
void request_radio_cycle(ConnectionSession& session, ReconnectState& state, base::Clock& clock, std::uint32_t n,
                         std::uint32_t window, std::uint32_t cycle, const RadioCycleFn& radio_cycle) {
  const std::string w = std::to_string(window);
  const std::string c = std::to_string(cycle);
  const std::string max = std::to_string(kRadioRecoveryMaxCycles);
  link_log_line("ble_radio_recovery phase=requested consecutive_failures=" + std::to_string(n) + " window=" + w +
                " cycle=" + c + " max_cycles=" + max);
  set_last_error(session, "连续 " + std::to_string(n) + " 次重连失败，正在自动重启蓝牙无线电以清除僵死链路（恢复窗口 " +
                              w + "，第 " + c + "/" + max + " 次）…");

  const base::Expected<void, std::string> outcome = radio_cycle();
  // A fresh run of failures after the restart, whether or not it worked. The deadline is
  // armed before anything is shown, so whoever sees the outcome sees the next attempt set.
  state.deadline = clock.now() + kRadioRecoveryRetryDelay;
  // The failure count goes back to 0, so five new failures are needed before the second restart of
  // a window.
  state.backoff.reset();
  std::string text;
  if (outcome) {
    link_log_line("ble_radio_recovery phase=completed terminal_result=passed window=" + w + " cycle=" + c +
                  " retry_delay_ms=" + std::to_string(kRadioRecoveryRetryDelay.count()));
    text = "蓝牙无线电已重启，正在重新连接小米语音遥控器…";
  } else {
    link_log_line("ble_radio_recovery phase=completed terminal_result=failed window=" + w + " cycle=" + c +
                  " error_domain=bluetooth_radio error_code=cycle_failed retryable=true");
    text = "蓝牙自动恢复本轮未成功：" + outcome.error() + "。应用会继续自动重连并在冷却后再次恢复，无需手动开关蓝牙。";
  }
  std::lock_guard lock(session.mutex);
  session.record.last_error = std::move(text);
  // The shown attempt number is cleared to match the backoff that was just reset.
  session.record.reconnect_attempt = 0;
}

}  // namespace

void schedule_reconnect(ConnectionSession& session, ReconnectState& state, base::Clock& clock,
                        std::string_view message) {
  ReconnectBackoff& b = state.backoff;
  b.attempt = saturating_increment(b.attempt);
  // The delay used is the one before doubling. Successive failures wait 2, 4, 8, 16 and then 30
  // seconds (32 capped to 30), and 30 seconds after that.
  const base::Clock::Duration delay = b.current;
  // Armed before the line is written, so whoever sees the line sees the deadline set.
  state.deadline = clock.now() + delay;
  link_log_line("ble_reconnect phase=scheduled attempt=" + std::to_string(b.attempt) +
                " delay_ms=" + std::to_string(base::whole_ms(delay)) + " reason_code=connection_failed");
  b.current = std::min(b.current * 2, b.max);

  // The shown number of seconds is truncated; 2000 ms shows as 2.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  std::lock_guard lock(session.mutex);
  auto& r = session.record;
  r.phase = ConnectionPhase::reconnecting;
  publish_phase(ConnectionPhase::reconnecting);
  // Capabilities, voice state and generation are cleared, so nothing from the lost connection
  // stays in the record.
  r.capabilities.reset();
  r.voice_state = model::VoiceSessionState::idle;
  r.generation = 0;
  r.reconnect_attempt = b.attempt;
  r.last_error = std::string(message) + "；将在 " + std::to_string(seconds) + " 秒后进行第 " +
                 std::to_string(b.attempt) + " 次重连";
}

void decide_radio_recovery(ConnectionSession& session, ReconnectState& state, base::Clock& clock,
                           std::string_view error_code, OsThreadId self, const RadioCycleFn& radio_cycle) {
  if (multi_remote_switch() && another_remote_connected(self)) {
    link_log_line("multi_remote action=radio_recovery result=skipped reason=another_remote_connected");
    return;
  }
  // A stack out of memory or aborting its operations does not recover by a radio restart.
  if (error_code == "winrt_operation_aborted" || error_code == "windows_resource_exhausted") {
    // The deadline and backoff are left as they are, so reconnects go on while the restart is
    // skipped.
    link_log_line("ble_recovery_decision action=skip_recovery reason=stack_exhausted_proven_ineffective error_code=" +
                  std::string(error_code) + " consecutive_failures=" + std::to_string(state.backoff.attempt) +
                  " radio_cycle=skipped pnp_restart=skipped");
    set_last_error(session, std::string(kStackUnavailableText));
    return;
  }

  // n is the consecutive failure count that schedule_reconnect just raised.
  const std::uint32_t n = state.backoff.attempt;
  RecoveryWindow& rw = state.recovery;
  // Both restarts of the window are done. While the cooldown lasts the function does nothing. Once
  // the cooldown ends, the next window opens.
  if (rw.state >= 2) {
    if (rw.cooldown && clock.now() < *rw.cooldown) return;
    if (rw.cooldown) {
      rw.window = saturating_increment(rw.window);
      rw.state = 0;
      // If failures kept piling up through the cooldown, for example n = 9, the new window starts
      // its first restart at once.
      if (n >= kRadioRecoveryThreshold) {
        link_log_line("ble_radio_recovery phase=window_reopened window=" + std::to_string(rw.window) +
                      " cooldown_ms=" + std::to_string(kRadioRecoveryCooldown.count()));
        rw.state = 1;
        rw.cooldown.reset();
        request_radio_cycle(session, state, clock, n, rw.window, 1, radio_cycle);
        return;
      }
    }
    // Otherwise the new window starts at state 0 and waits for the threshold again.
    rw.cooldown.reset();
    return;
  }
  // Below five consecutive failures no restart is asked for.
  if (n < kRadioRecoveryThreshold) return;
  std::uint32_t cycle = 1;
  // The second restart arms the cooldown 60 s from now, before the restart runs. State 2 then
  // holds until the cooldown ends.
  if (rw.state == 1) {
    rw.cooldown = clock.now() + kRadioRecoveryCooldown;
    cycle = 2;
  }
  ++rw.state;
  request_radio_cycle(session, state, clock, n, rw.window, cycle, radio_cycle);
}

bool handle_wake_reconnect(ConnectionSession& session, ReconnectState& state, base::Clock& clock, bool has_gatt_session,
                           bool has_target, bool suspended) {
  // Acts only while a reconnect deadline is pending, there is no live GATT session, a target
  // exists and the worker is not suspended.
  if (has_gatt_session || !state.deadline || !has_target || suspended) return false;
  link_log_line("wake_reconnect triggered=hidi backoff_reset=true");
  state.backoff.reset();
  // A deadline of now makes the worker's next deadline check try at once.
  state.deadline = clock.now();
  std::lock_guard lock(session.mutex);
  // The shown attempt number is cleared only while the record says reconnecting.
  if (session.record.phase == ConnectionPhase::reconnecting) session.record.reconnect_attempt = 0;
  return true;
}

}  // namespace quelto::windows
