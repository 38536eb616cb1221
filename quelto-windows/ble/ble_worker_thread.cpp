/*
 * Runs the outside of a BLE session worker: start_ble_worker builds the worker's channel and
 * shared ConnectionSession, spawns the thread running ble_worker_loop, and wraps sender, session,
 * thread and power registration in a BleWorkerHandle. Both stop paths, the destructor and
 * release_at_exit, keep the same order: drop the power registration, send Shutdown, then take the
 * thread once under join_mutex_ and join it. Because the thread is taken only once, the two paths
 * never both join it. ble_session_shutdown and request_t1_voice only read the published record and
 * post messages; the worker thread acts on them.
 */
#include "quelto-windows/ble/ble_worker_thread.h"

#include <string>
#include <utility>

#include "quelto-windows/ble/session_teardown.h"
#include "quelto-windows/link/link_log.h"

namespace quelto::windows {
namespace {

using model::PlatformError;

}  // namespace

BleWorkerHandle::BleWorkerHandle(WorkerSender sender, std::shared_ptr<ConnectionSession> session,
                                 base::StoppableThread thread,
                                 std::unique_ptr<SuspendResumeRegistration> power, base::Clock& clock)
    : sender_(std::move(sender)),
      session_(std::move(session)),
      clock_(clock),
      thread_(std::move(thread)),
      power_(std::move(power)) {}

// Unbounded join: whoever drops the last reference blocks until the worker loop returns. After
// release_at_exit has run, take_thread yields an empty thread here.
BleWorkerHandle::~BleWorkerHandle() {
  unregister_power();
  (void)sender_.send(ShutdownMessage{});
  (void)take_thread().stop_and_join_until(base::Clock::Instant::max(), clock_);
}

bool BleWorkerHandle::power_notifications_available() const {
  // power_ can be moved out by unregister_power on another thread, so both reads and writes go
  // through power_mutex_.
  std::lock_guard lock(power_mutex_);
  return power_ != nullptr;
}

model::ConnectionSnapshot BleWorkerHandle::snapshot() const {
  return connection_session_snapshot(*session_, power_notifications_available());
}

void BleWorkerHandle::release_at_exit() {
  unregister_power();
  (void)sender_.send(ShutdownMessage{});
  // Taking the thread first leaves the destructor nothing to join. A non-joinable thread means it
  // was already taken, or it never started.
  base::StoppableThread thread = take_thread();
  if (!thread.joinable()) return;
  const auto start = clock_.now();
  // Example: with the 2000 ms bound, a loop still running 2000 ms after start is left running, and
  // only this log line records it, with elapsed_ms near 2000.
  if (!thread.stop_and_join_until(start + kExitJoinBound, clock_)) {
    link_log_line("app_exit ble_worker_join result=abandoned error_domain=thread error_code=join_timeout timeout_ms=" +
                  std::to_string(kExitJoinBound.count()) +
                  " retryable=false elapsed_ms=" + std::to_string(base::whole_ms(clock_.now() - start)));
  }
}

void BleWorkerHandle::unregister_power() {
  // The registration is moved out under the lock but destroyed after the lock is released.
  // power_notifications_available therefore reads false before the unregistration runs.
  std::unique_ptr<SuspendResumeRegistration> power;
  {
    std::lock_guard lock(power_mutex_);
    power = std::move(power_);
  }
  // Unregisters before its sender goes, so the power callback never uses a released sender.
  power.reset();
}

base::StoppableThread BleWorkerHandle::take_thread() {
  std::lock_guard lock(join_mutex_);
  // std::exchange leaves an empty thread behind, so only the first caller receives the real one.
  return std::exchange(thread_, base::StoppableThread());
}

std::shared_ptr<BleWorkerHandle> start_ble_worker(BleWorkerHandles handles, BleWorkerEnv env) {
  base::Clock& clock = env.clock_ref();
  winport::World& world = env.world_ref();
  // The receiver moves into the thread's lambda. The sender stays with the handle and is given to
  // the power registration.
  auto [sender, receiver] = base::unbounded_channel<WorkerMessage>(clock);
  auto session = std::make_shared<ConnectionSession>();

  // Its stop is the Shutdown message on its channel, which the handle sends.
  auto thread = base::spawn_stoppable(kBleWorkerThreadName, [receiver = std::move(receiver), self = sender, session,
                                                             handles = std::move(handles),
                                                             env = std::move(env)](base::StopToken) mutable {
    ble_worker_loop(std::move(receiver), std::move(self), std::move(session), std::move(handles), std::move(env));
  });
  // A spawn failure still yields a handle: it has an empty thread and no registration, and its
  // snapshot shows the failed phase with the system's text.
  if (!thread) {
    {
      // Snapshot readers lock the same mutex, so the failed record is published whole.
      std::lock_guard lock(session->mutex);
      reset_session_record(session->record, RecordReset(model::ConnectionPhase::failed,
                                                        "无法启动 BLE 工作线程：" + thread.error().message));
    }
    return std::make_shared<BleWorkerHandle>(std::move(sender), std::move(session), base::StoppableThread(), nullptr,
                                             clock);
  }

  // A refusal only means no sleep and wake messages for this worker.
  std::unique_ptr<SuspendResumeRegistration> power;
  // The registration gets the worker's sender, so suspend and resume arrive as messages on the
  // worker's own channel.
  if (auto registered = register_suspend_resume_notification(sender, world)) power = std::move(*registered);
  return std::make_shared<BleWorkerHandle>(std::move(sender), std::move(session), std::move(*thread), std::move(power),
                                           clock);
}

base::Expected<void, PlatformError> ble_session_shutdown(BleWorkerHandle& handle, std::chrono::nanoseconds budget) {
  base::Clock& clock = handle.clock();
  const auto start = clock.now();
  link_log_line("app_exit ble_session_shutdown phase=requested timeout_ms=" + std::to_string(base::whole_ms(budget)));

  std::string_view error_code = "none";
  {
    // The capacity-1 channel holds the single ShutdownAck the worker sends back.
    auto [ack_sender, ack] = base::channel<ShutdownAck>(clock, 1);
    WorkerSender sender = handle.sender();
    if (!sender.send(ShutdownMessage{std::move(ack_sender)})) {
      error_code = "worker_unavailable";
    } else {
      // The deadline is start + budget, so the time spent sending counts against the budget. With
      // a 5000 ms budget, no acknowledgement by then is a timeout.
      auto answer = ack.recv_until(start + budget);
      if (!answer) {
        // Any receive error other than a timeout, such as the acknowledgement sender going away
        // unanswered, counts as the worker being unavailable.
        error_code = answer.error() == base::RecvError::timeout ? "shutdown_timeout" : "worker_unavailable";
      }
    }
  }

  const bool passed = error_code == "none";
  link_log_line(std::string("app_exit ble_session_shutdown phase=completed terminal_result=") +
                (passed ? "passed" : "failed") + " error_code=" + std::string(error_code) +
                " elapsed_ms=" + std::to_string(base::whole_ms(clock.now() - start)));
  if (passed) return {};
  if (error_code == "shutdown_timeout") return base::fail(PlatformError::ble_timeout());
  return base::fail(PlatformError::ble_worker_unavailable());
}

base::Expected<void, PlatformError> request_t1_voice(BleWorkerHandle& handle, bool active) {
  // Only the model and phase are read here, so the power flag passed is irrelevant.
  const auto snapshot = connection_session_snapshot(*handle.session(), false);
  const bool t1_or_q5 =
      snapshot.remote_model == model::RemoteModel::t1 || snapshot.remote_model == model::RemoteModel::q5;
  if (!t1_or_q5 || !model::is_connected_phase(snapshot.phase)) {
    return base::fail(PlatformError::atvv_protocol(std::string(kT1VoiceNotReadyText)));
  }
  WorkerSender sender = handle.sender();
  const T1VoiceMessage request{.has_epoch = false,
                               .epoch = 0,
                               .action = active ? T1VoiceAction::start : T1VoiceAction::stop,
                               .source = T1VoiceSource::ui};
  // A send fails only once the worker's receiver is gone; that failure becomes the
  // voice-thread-stopped error.
  if (!sender.send(request)) return base::fail(PlatformError::atvv_protocol(std::string(kVoiceThreadStoppedText)));
  return {};
}

}  // namespace quelto::windows
