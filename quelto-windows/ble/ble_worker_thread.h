#pragma once
// The outside of a BLE session worker's thread: starting it with its published record, the
// handle through which the rest of the platform reaches it, stopping it when its last handle
// goes, asking it to finish within a budget at application exit, and the voice request the
// platform's T1/Q5 voice switch sends it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/ble/ble_worker.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/ble/worker_message.h"
#include "quelto-windows/platform/power_notifications.h"

namespace quelto::windows {

inline constexpr const char* kBleWorkerThreadName = "quelto-ble";
// The whole platform's budget for ending its sessions at exit, shared by all workers.
inline constexpr std::chrono::milliseconds kBleShutdownBudget{5000};
// How long the final release at process exit waits for each worker's thread to end.
inline constexpr std::chrono::milliseconds kExitJoinBound{2000};

inline constexpr std::string_view kT1VoiceNotReadyText = "请先连接 T1 或 Q5 并等待语音就绪";
inline constexpr std::string_view kVoiceThreadStoppedText = "语音线程已停止";

// One worker's handle, shared by the pool and whoever asked the pool for a session. The
// last reference going stops the worker: power notifications are unregistered first (no
// SystemSuspend or SystemResume follows the Shutdown), then Shutdown is sent and the thread
// joined, as long as that takes.
class BleWorkerHandle {
 public:
  BleWorkerHandle(WorkerSender sender, std::shared_ptr<ConnectionSession> session,
                  base::StoppableThread thread, std::unique_ptr<SuspendResumeRegistration> power,
                  base::Clock& clock);
  BleWorkerHandle(const BleWorkerHandle&) = delete;
  BleWorkerHandle& operator=(const BleWorkerHandle&) = delete;
  ~BleWorkerHandle();

  // Sends fail once the worker has ended (or never started).
  const WorkerSender& sender() const { return sender_; }
  const std::shared_ptr<ConnectionSession>& session() const { return session_; }
  base::Clock& clock() const { return clock_; }

  // True exactly while a suspend/resume registration is held.
  bool power_notifications_available() const;
  model::ConnectionSnapshot snapshot() const;

  // The final release at process exit: like the last reference going, except that the
  // thread is waited for at most kExitJoinBound. A thread still running then is abandoned
  // with the "app_exit ble_worker_join result=abandoned ..." line; what it uses stays alive
  // through its own references. Later releases find nothing left to stop.
  void release_at_exit();

 private:
  void unregister_power();
  // The worker's thread, once: empty afterwards (and when it never started).
  base::StoppableThread take_thread();

  WorkerSender sender_;
  std::shared_ptr<ConnectionSession> session_;
  base::Clock& clock_;
  mutable std::mutex join_mutex_;
  base::StoppableThread thread_;
  mutable std::mutex power_mutex_;
  std::unique_ptr<SuspendResumeRegistration> power_;
};

// Creates the worker's channel and record (phase idle), starts the thread `quelto-ble`
// running ble_worker_loop and registers it for suspend/resume notifications. Never fails:
// a thread that cannot start leaves the record failed with "无法启动 BLE 工作线程：" + the
// system's text (and no registration); a refused registration leaves the power slot empty.
std::shared_ptr<BleWorkerHandle> start_ble_worker(BleWorkerHandles handles, BleWorkerEnv env = {});

// Asks the worker to end its session and waits at most `budget` for its acknowledgement,
// with the "app_exit ble_session_shutdown" requested and completed lines. BleTimeout when
// the budget ran out, BleWorkerUnavailable when the worker has ended or never answers.
base::Expected<void, model::PlatformError> ble_session_shutdown(BleWorkerHandle& handle,
                                                                std::chrono::nanoseconds budget);

// The platform's T1/Q5 voice switch for the active session: refused unless a T1 or Q5
// remote is ready, streaming or draining; otherwise sends T1Voice Start (active) or Stop
// from the UI, without waiting for the worker.
base::Expected<void, model::PlatformError> request_t1_voice(BleWorkerHandle& handle, bool active);

}  // namespace quelto::windows
