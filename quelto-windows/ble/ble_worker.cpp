/*
 * Runs the remote's worker thread. ble_worker_loop initialises WinRT, builds a BleWorker whose
 * empty hooks are filled with the real Windows implementations, and loops waiting for the next
 * message or the earliest of four deadlines. Connect, disconnect and restore messages change the
 * target and the reconnect state. Link events (notifications, connection status, faults, battery)
 * act only when their epoch equals w.link.epoch, so anything left over from a torn-down connection
 * is dropped. Every link loss goes through worker_session_teardown, then either schedules a
 * reconnect, marks the record failed or disconnected, or applies the cleanup-failure rule. A
 * ShutdownMessage or a closed channel ends the loop; exit_steps then drops held keys and the
 * session before WinRT is uninitialised.
 */
#include "quelto-windows/ble/ble_worker.h"

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quelto-core/atvv_error.h"
#include "quelto-core/atvv_protocol.h"
#include "quelto-windows/ble/bluetooth_radio.h"
#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/ble/model_resolution.h"
#include "quelto-windows/ble/session_cleanup.h"
#include "quelto-windows/ble/sleep_wake.h"
#include "quelto-windows/ble/t1_voice.h"
#include "quelto-windows/ble/voice_session.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/link/thread_id.h"
#include "quelto-windows/platform/windows_platform.h"
#include "quelto-windows/resource_probe.h"
#include "winport/runtime.h"
#include "winport/world.h"

namespace quelto::windows {
namespace {

using base::Clock;
using model::ConnectionPhase;
using model::PlatformError;
using model::VoiceSessionState;

inline constexpr std::string_view kRestoringText = "正在恢复上次选择的小米语音遥控器";

// World and clock are resolved once to concrete pointers, and every empty hook gets the real
// implementation, so ble_connect's own fallbacks are never reached from the worker.
BleLinkEnv make_link_env(const BleWorkerEnv& env) {
  BleLinkEnv link{.world = &env.world_ref(),
                  .clock = &env.clock_ref(),
                  .models = env.models,
                  .refresh_radio_cache = env.refresh_radio_cache};
  if (!link.models.from_name) {
    link.models.from_name = [](std::string_view name) { return remote_model_from_name(name); };
  }
  if (!link.models.over_gatt) {
    link.models.over_gatt = [](const winport::BluetoothLEDevice& device) { return read_model_over_gatt(device); };
  }
  if (!link.refresh_radio_cache) link.refresh_radio_cache = [] { refresh_radio_cache_after_connection(); };
  return link;
}

// An injected radio cycle wins; otherwise the real one runs.
RadioCycleFn make_radio_cycle(const BleWorkerEnv& env) {
  if (env.radio_cycle) return env.radio_cycle;
  return [] { return radio_cycle(); };
}

// The WeType steps capture a copy of wetype. pause sleeps on the environment's clock, so a test
// clock governs the pauses as well.
VoiceStartSteps make_voice_steps(const BleWorkerEnv& env, const WetypeEnv& wetype) {
  VoiceStartSteps steps = env.voice;
  if (!steps.start_hook) steps.start_hook = [] { return voice_start_hook(); };
  if (!steps.read_consent) steps.read_consent = [wetype] { return read_wetype_microphone_consent(wetype); };
  if (!steps.activate_ime) {
    // A failed activation becomes its error text; success becomes nullopt.
    steps.activate_ime = [wetype]() -> std::optional<std::string> {
      auto activated = activate_wechat_ime(wetype.ime());
      if (!activated) return std::move(activated).error();
      return std::nullopt;
    };
  }
  if (!steps.wait_prefix) steps.wait_prefix = [wetype] { return wait_wetype_voice_prefix(wetype); };
  if (!steps.pause) {
    base::Clock* clock = &env.clock_ref();
    steps.pause = [clock](Clock::Duration d) { clock->sleep_for(d); };
  }
  return steps;
}

// Cleanup failures are singled out because they go to worker_cleanup_failure instead of the
// reconnect schedule.
bool is_cleanup_failure(const PlatformError& error) {
  return error.kind() == model::PlatformErrorKind::ble_cleanup_failed;
}

// --- connecting -----------------------------------------------------------------------------

GattResult<ConnectionSessionRecord> connect_target(BleWorker& w, bool reconnecting, std::uint32_t attempt) {
  // Requires w.target to be set, since it is dereferenced below. Every reference in call points
  // into w, so ble_connect updates the worker's epoch, session slot and capability deadline
  // directly.
  const SessionRelease release = [&w] { return worker_session_teardown(w); };
  const BleConnectCall call{
      .device_id = *w.target,
      .reconnecting = reconnecting,
      .attempt = attempt,
      .worker_sender = w.self,
      .session = w.record(),
      .session_slot = w.link.gatt,
      .session_release = release,
      .connection_epoch = w.link.epoch,
      .capability_deadline = w.capability_deadline,
  };
  return ble_connect(w.link_env, call);
}

// Repeated failures are logged as episodes, not one line each.
void feed_failure_episode(BleWorker& w, const GattResult<ConnectionSessionRecord>& outcome, std::uint32_t attempt) {
  // Success closes any failure episode and a failure extends it; either may produce no line.
  auto line = outcome ? end_failure_episode(w.episode, attempt)
                      : report_failure_episode(w.episode, outcome.error().error_code(), attempt);
  if (line) link_log_line(std::move(*line));
}

// --- deadlines ------------------------------------------------------------------------------

std::optional<Clock::Instant> earliest_deadline(const BleWorker& w) {
  std::optional<Clock::Instant> earliest;
  std::optional<Clock::Instant> t1_deadline;
  if (w.link.gatt) t1_deadline = w.link.gatt->t1.deadline;
  // The T1 deadline counts only while a GATT session exists. The earliest present deadline wins:
  // capability at 10 s and reconnect at 4 s give a wait until 4 s.
  for (const auto& d : {w.capability_deadline, w.reconnect.deadline, w.mic_extend_deadline, t1_deadline}) {
    if (d && (!earliest || *d < *earliest)) earliest = d;
  }
  return earliest;
}

// Cleared first so this deadline cannot fire again. After the teardown, a target while awake means
// a reconnect; otherwise the record is marked failed with the timeout text.
void on_capability_deadline(BleWorker& w) {
  w.capability_deadline.reset();
  auto torn = worker_session_teardown(w);
  if (!torn) {
    worker_cleanup_failure(w, torn.error());
  } else if (w.target && !w.suspended) {
    schedule_reconnect(w.record(), w.reconnect, w.clock, kCapabilityTimeoutText);
  } else {
    reset_and_publish(w.record(), RecordReset(ConnectionPhase::failed, std::string(kCapabilityTimeoutText)));
  }
}

void on_reconnect_deadline(BleWorker& w) {
  w.reconnect.deadline.reset();
  // The remote was disconnected after this deadline was armed, so there is nothing to reconnect
  // to.
  if (!w.target) return;
  // Asleep, nothing over the air can work; the resume arms a new attempt.
  if (w.suspended) {
    link_log_line("ble_reconnect phase=skipped reason=system_suspended attempt=" +
                  std::to_string(w.reconnect.backoff.attempt));
    return;
  }
  // Read under the record's mutex, where control_post_check resets it to 0 once a link is ready.
  std::uint32_t attempt;
  {
    std::lock_guard lock(w.record().mutex);
    attempt = w.record().record.reconnect_attempt;
  }
  auto outcome = connect_target(w, true, attempt);
  feed_failure_episode(w, outcome, attempt);
  if (outcome) return;  // awaiting capabilities; their arrival resets the backoff

  // The release already bumped the epoch before this attempt. Bumping again makes anything the
  // failed attempt registered and never removed report under a stale epoch.
  ++w.link.epoch;
  const PlatformError& error = outcome.error();
  if (is_cleanup_failure(error)) {
    worker_cleanup_failure(w, error);
    return;
  }
  schedule_reconnect(w.record(), w.reconnect, w.clock, error.display_text());
  // The radio recovery decision sees the failure's error code and this thread's id after the next
  // attempt has been scheduled.
  decide_radio_recovery(w.record(), w.reconnect, w.clock, error.error_code(), current_os_thread_id(), w.radio_cycle);
}

// --- connect, disconnect, restore -----------------------------------------------------------

void on_connect(BleWorker& w, ConnectMessage& m) {
  // A user connect starts clean: it is awake, with no pending deadlines and a fresh backoff, and
  // attempt 0.
  w.target = std::move(m.device_id);
  w.suspended = false;
  w.reconnect.deadline.reset();
  w.capability_deadline.reset();
  w.reconnect.backoff.reset();

  auto outcome = connect_target(w, false, 0);
  feed_failure_episode(w, outcome, 0);
  if (!outcome) {
    ++w.link.epoch;
    if (is_cleanup_failure(outcome.error())) {
      worker_cleanup_failure(w, outcome.error());
    } else {
      schedule_reconnect(w.record(), w.reconnect, w.clock, outcome.error().display_text());
    }
  }
  (void)m.reply.send(std::move(outcome));
  // The radio recovery state resets after every connect, disconnect and restore request, whatever
  // the outcome.
  w.reconnect.recovery.reset();
}

void on_disconnect(BleWorker& w, DisconnectMessage& m) {
  // Clearing the target first means nothing that follows can schedule a reconnect.
  w.target.reset();
  w.suspended = false;
  w.reconnect.deadline.reset();
  w.capability_deadline.reset();
  w.reconnect.backoff.reset();

  auto torn = worker_session_teardown(w);
  if (torn) {
    reset_and_publish(w.record(), RecordReset(ConnectionPhase::idle));
    (void)m.reply.send(SessionReply(w.record().image()));
  } else {
    worker_cleanup_failure(w, torn.error());
    (void)m.reply.send(SessionReply(base::fail(torn.error())));
  }
  w.reconnect.recovery.reset();
}

// Nothing connects here. A reconnect deadline of now makes the loop's next wait time out at once,
// and on_reconnect_deadline makes the attempt. The reply carries the record before that attempt.
void on_restore_saved(BleWorker& w, RestoreSavedMessage& m) {
  w.target = std::move(m.device_id);
  w.reconnect.backoff.reset();
  w.reconnect.deadline.reset();

  // Asleep, the resume starts the reconnect.
  if (!w.suspended) w.reconnect.deadline = w.clock.now();
  reset_and_publish(w.record(), w.suspended
                                    ? RecordReset(ConnectionPhase::suspended, std::string(kRestoreWhileAsleepText))
                                    : RecordReset(ConnectionPhase::reconnecting, std::string(kRestoringText)));
  (void)m.reply.send(w.record().image());
  w.reconnect.recovery.reset();
}

// --- link events ----------------------------------------------------------------------------

void on_battery_level(BleWorker& w, const BatteryLevelMessage& m) {
  {
    std::lock_guard lock(w.record().mutex);
    auto& r = w.record().record;
    // A reading stamped with epoch 4 that arrives after a reconnect moved the epoch to 5 is
    // ignored and logged as stale. So is a reading that arrives while the phase shows no battery.
    if (m.epoch == w.link.epoch && model::is_battery_shown_phase(r.phase)) {
      // A level above 100 is no level.
      r.battery_present = m.level_present && m.level <= 100;
      // The level is stored even when it does not count as present.
      r.battery_level = m.level;
      return;
    }
  }
  link_log_line("remote_battery phase=apply result=ignored reason=stale_connection");
}

// What a lost or faulty link leaves: teardown, then reconnect or stay down.
void on_link_down(BleWorker& w, const std::string& message, bool faulted) {
  // Any link loss ends the wait for capabilities before the teardown.
  w.capability_deadline.reset();
  auto torn = worker_session_teardown(w);
  if (!torn) {
    worker_cleanup_failure(w, torn.error());
    return;
  }
  if (w.target && !w.suspended) {
    schedule_reconnect(w.record(), w.reconnect, w.clock, message);
    return;
  }
  if (faulted) {
    reset_and_publish(w.record(), RecordReset(ConnectionPhase::failed, message));
    return;
  }
  // Not faulted and no reconnect: only phase, voice state and last_error change, and name and
  // model stay.
  std::lock_guard lock(w.record().mutex);
  auto& r = w.record().record;
  r.phase = ConnectionPhase::disconnected;
  publish_phase(r.phase);
  r.voice_state = VoiceSessionState::idle;
  r.last_error = message;
}

void on_connection_status(BleWorker& w, const ConnectionStatusMessage& m) {
  // Only a disconnected status from the current connection counts; every other status is ignored.
  if (m.status != kConnectionStatusDisconnected || m.epoch != w.link.epoch) return;
  on_link_down(w, std::string(kLinkLostText), false);
}

void on_link_fault(BleWorker& w, const LinkFaultMessage& m) {
  if (m.epoch != w.link.epoch) return;
  on_link_down(w, m.message, true);
}

// --- the voice channel ----------------------------------------------------------------------

// After every control notification: the capability deadline goes once the link left
// awaiting_capabilities; a failed link is torn down and reconnected; a ready one starts
// its reconnect policy afresh.
void control_post_check(BleWorker& w) {
  ConnectionPhase phase;
  std::optional<std::string> last_error;
  {
    std::lock_guard lock(w.record().mutex);
    phase = w.record().record.phase;
    last_error = w.record().record.last_error;
  }
  // Once the remote has answered, whether ready or failed, the capability timeout no longer
  // applies.
  if (phase != ConnectionPhase::awaiting_capabilities) w.capability_deadline.reset();
  if (phase == ConnectionPhase::failed) {
    const std::string text = last_error.value_or(std::string(kCapabilityFailedText));
    auto torn = worker_session_teardown(w);
    if (!torn) {
      worker_cleanup_failure(w, torn.error());
    } else if (w.target && !w.suspended) {
      schedule_reconnect(w.record(), w.reconnect, w.clock, text);
    }
  } else if (phase == ConnectionPhase::ready) {
    // A ready link starts its next loss with a fresh backoff, attempt 0 and no radio recovery in
    // progress.
    w.reconnect.backoff.reset();
    {
      std::lock_guard lock(w.record().mutex);
      w.record().record.reconnect_attempt = 0;
    }
    w.reconnect.recovery.reset();
  }
}

void on_control_notification(BleWorker& w, const ControlNotificationMessage& m) {
  if (m.epoch != w.link.epoch) return;
  // The T1 rules get the first look; only a notification they do not consume goes to the general
  // handler. The post-check runs either way.
  if (!apply_t1_control_rules(w, m)) handle_control_notification(w, m);
  control_post_check(w);
}

void on_audio_notification(BleWorker& w, const AudioNotificationMessage& m) {
  if (m.epoch != w.link.epoch) return;
  handle_audio_notification(w, m);
}

// --- shutdown and exit ----------------------------------------------------------------------

void on_shutdown(BleWorker& w, ShutdownMessage& m) {
  // Held keys are released first. Voice is stopped only when voice_owner_check passes. The session
  // is reset only when cleanup succeeds; otherwise exit_steps drops it.
  release_held_chord(w.handles.chord_keys.get(), w.link.held_chord);
  if (voice_owner_check()) {
    voice_stop_hook();
    if (w.handles.audio) (void)w.handles.audio->wasapi_interrupt_session();
  }
  if (w.link.gatt && session_cleanup(*w.link.gatt)) w.link.gatt.reset();
  core::reset_voice_decoder(w.link.voice);
  // The ack comes after all cleanup, so whoever waits on it sees a released link.
  if (m.ack) (void)m.ack->send(ShutdownAck{});
}

// Runs after the loop ends, through shutdown or a closed channel. drop_gatt_session covers a
// session that shutdown could not clean up.
void exit_steps(BleWorker& w) {
  w.voice_stream_epoch.reset();
  // A chord still recorded as held gets one more key-up before the worker goes.
  if (w.link.held_chord) release_held_chord(w.handles.chord_keys.get(), w.link.held_chord);
  w.link.held_chord.reset();
  w.target.reset();
  drop_gatt_session(std::move(w.link.gatt));
}

// Handles one message; false when the worker is to end.
bool dispatch(BleWorker& w, WorkerMessage& message) {
  // Only a ShutdownMessage returns false, and the result of handle_wake_reconnect is discarded.
  return std::visit(
      [&w](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, T1VoiceMessage>) {
          handle_t1_voice(w, m);
        } else if constexpr (std::is_same_v<M, ConnectMessage>) {
          on_connect(w, m);
        } else if constexpr (std::is_same_v<M, DisconnectMessage>) {
          on_disconnect(w, m);
        } else if constexpr (std::is_same_v<M, RestoreSavedMessage>) {
          on_restore_saved(w, m);
        } else if constexpr (std::is_same_v<M, WakeReconnectMessage>) {
          (void)handle_wake_reconnect(w.record(), w.reconnect, w.clock, w.link.gatt != nullptr, w.target.has_value(),
                                      w.suspended);
        } else if constexpr (std::is_same_v<M, BatteryLevelMessage>) {
          on_battery_level(w, m);
        } else if constexpr (std::is_same_v<M, ChordRetryMessage>) {
          handle_chord_retry(w, m);
        } else if constexpr (std::is_same_v<M, ControlNotificationMessage>) {
          on_control_notification(w, m);
        } else if constexpr (std::is_same_v<M, AudioNotificationMessage>) {
          on_audio_notification(w, m);
        } else if constexpr (std::is_same_v<M, ConnectionStatusMessage>) {
          on_connection_status(w, m);
        } else if constexpr (std::is_same_v<M, LinkFaultMessage>) {
          on_link_fault(w, m);
        } else if constexpr (std::is_same_v<M, SystemSuspendMessage>) {
          handle_system_suspend(w);
        } else if constexpr (std::is_same_v<M, SystemResumeMessage>) {
          handle_system_resume(w);
        } else if constexpr (std::is_same_v<M, ShutdownMessage>) {
          on_shutdown(w, m);
          return false;
        }
        return true;
      },
      message);
}

void run_loop(BleWorker& w, base::Receiver<WorkerMessage>& receiver) {
  for (;;) {
    // The T1 deadline is handled here before each wait, because the timeout branch below checks
    // only the other three.
    check_t1_deadline(w);
    const auto deadline = earliest_deadline(w);
    auto received = deadline ? receiver.recv_until(*deadline) : receiver.recv();
    if (!received) {
      // A closed channel ends the loop; ble_worker_loop then runs exit_steps.
      if (received.error() == base::RecvError::disconnected) return;
      // A timeout: the first deadline due, in this order; the next wait returns at once
      // when another one is due as well.
      const auto now = w.clock.now();
      if (w.capability_deadline && *w.capability_deadline <= now) {
        on_capability_deadline(w);
      } else if (w.reconnect.deadline && *w.reconnect.deadline <= now) {
        on_reconnect_deadline(w);
      } else if (w.mic_extend_deadline && *w.mic_extend_deadline <= now) {
        on_mic_extend_deadline(w);
      }
      continue;
    }
    if (!dispatch(w, *received)) return;
  }
}

}  // namespace

winport::World& BleWorkerEnv::world_ref() const { return world != nullptr ? *world : winport::world(); }
base::Clock& BleWorkerEnv::clock_ref() const { return clock != nullptr ? *clock : base::default_clock(); }

// voice_steps is built from wetype_env, so wetype_env must be declared before voice_steps in
// BleWorker for this to read an initialised value.
BleWorker::BleWorker(WorkerSender self_sender, std::shared_ptr<ConnectionSession> record_session,
                     BleWorkerHandles shared_handles, const BleWorkerEnv& env)
    : self(std::move(self_sender)),
      session(std::move(record_session)),
      handles(std::move(shared_handles)),
      link_env(make_link_env(env)),
      radio_cycle(make_radio_cycle(env)),
      clock(env.clock_ref()),
      wetype_env{.world = &env.world_ref(), .registry = env.registry, .clock = &env.clock_ref()},
      voice_steps(make_voice_steps(env, wetype_env)) {}

// Uses the worker's link state and its teardown handles.
base::Expected<void, PlatformError> worker_session_teardown(BleWorker& w) {
  return session_teardown(w.link, w.teardown_handles());
}

// Whether a target is set decides how the cleanup-failure rule treats the record and reconnect
// state.
void worker_cleanup_failure(BleWorker& w, const PlatformError& failure) {
  apply_cleanup_failure_rule(w.record(), w.target.has_value(), w.reconnect, w.clock, failure);
}

// Logs a resource snapshot, then runs the worker on this thread until shutdown or a closed
// channel. deregister_worker runs on both paths.
void ble_worker_loop(base::Receiver<WorkerMessage> receiver, WorkerSender self,
                     std::shared_ptr<ConnectionSession> session, BleWorkerHandles handles, BleWorkerEnv env) {
  link_log_line(collect_process_resource_snapshot("worker_start", "checkpoint=ble_worker"));
  auto runtime = winport::ro_initialize_multithreaded(env.world_ref());
  if (!runtime) {
    // The worker never enters the phase registry, so this phase is not published.
    std::lock_guard lock(session->mutex);
    // Written under the session mutex but never published, and no loop runs, so no message is
    // handled.
    reset_session_record(session->record,
                         RecordReset(ConnectionPhase::failed, "WinRT 初始化失败：" + runtime.error().text()));
  } else {
    BleWorker worker(std::move(self), session, std::move(handles), env);
    run_loop(worker, receiver);
    exit_steps(worker);
    // Uninitialised only on the path where initialisation succeeded, and only after exit_steps has
    // released the session's WinRT objects.
    winport::ro_uninitialize();
  }
  deregister_worker();
}

}  // namespace quelto::windows
