/*
 * Handles the suspend and resume broadcasts for one BleWorker. Suspend marks the worker suspended
 * and clears both deadlines before tearing the session down. Resume acts only after a tracked
 * suspend, so a repeated resume does nothing, and a worker with a target gets a reconnect that is
 * due at once.
 */
#include "quelto-windows/ble/sleep_wake.h"

#include <mutex>
#include <string>

#include "quelto-windows/link/link_log.h"
#include "quelto-windows/resource_probe.h"

namespace quelto::windows {

using model::ConnectionPhase;

namespace {

// Resets the record to `phase` with `text`, keeping the remote's name and model.
void reset_keeping_remote(BleWorker& w, ConnectionPhase phase, std::string_view text) {
  RecordReset reset(phase, std::string(text));
  {
    std::lock_guard lock(w.record().mutex);
    // Name and model are read under the record's mutex, which is released before reset_and_publish
    // locks it again.
    reset.remote_name = w.record().record.remote_name;
    reset.remote_model = w.record().record.remote_model;
  }
  reset_and_publish(w.record(), std::move(reset));
}

}  // namespace

void handle_system_suspend(BleWorker& w) {
  link_log_line(collect_process_resource_snapshot("system_suspend", "action=entering_sleep"));
  w.suspended = true;
  w.capability_deadline.reset();
  w.reconnect.deadline.reset();
  auto torn = worker_session_teardown(w);
  if (!torn) {
    // The cleanup-failure rule sets the phase instead; suspended stays true.
    worker_cleanup_failure(w, torn.error());
    return;
  }
  reset_keeping_remote(w, ConnectionPhase::suspended, kSleepText);
}

void handle_system_resume(BleWorker& w) {
  const bool was_suspended = w.suspended;
  link_log_line(collect_process_resource_snapshot(
      "system_resume", std::string("tracked_suspend=") + (was_suspended ? "true" : "false")));
  // A second resume broadcast for the same wake changes nothing.
  if (!was_suspended) return;
  w.suspended = false;
  w.reconnect.backoff.reset();
  if (!w.target) {
    reset_and_publish(w.record(), RecordReset(ConnectionPhase::idle));
  } else {
    // A deadline of now makes the reconnect due at the next check, with the backoff just reset.
    w.reconnect.deadline = w.clock.now();
    reset_keeping_remote(w, ConnectionPhase::reconnecting, kResumeText);
  }
  w.reconnect.recovery.reset();
}

}  // namespace quelto::windows
