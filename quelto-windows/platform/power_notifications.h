#pragma once
// Sleep and wake for the BLE workers: each worker registers for suspend/resume
// notifications with a sender of its own channel; the power callback, which Windows runs on
// a thread of its own, only turns the event into SystemSuspend or SystemResume on that
// sender. Also the process's opt-out of power throttling.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/ble/worker_message.h"
#include "winport/power.h"

namespace quelto::windows {

// Power broadcast types the workers act on. 6 (PBT_APMRESUMECRITICAL) wakes a worker as
// well: after a critical resume the link has to be checked like after any other.
inline constexpr std::uint32_t kPowerSuspend = 4;
inline constexpr std::uint32_t kPowerResumeCritical = 6;
inline constexpr std::uint32_t kPowerResumeSuspend = 7;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

// The callback's body: 4 sends SystemSuspend, 6, 7 and 18 send SystemResume, every other
// type is ignored; a failed send is dropped. Always answers 0.
std::uint32_t power_broadcast_callback(std::uint32_t event_type, const WorkerSender& sender);

// One worker's registration. Releasing it unregisters first (when the handle is not 0), so
// the callback never runs with a released sender, then releases the sender.
class SuspendResumeRegistration {
 public:
  SuspendResumeRegistration(std::unique_ptr<WorkerSender> sender, winport::PowerNotificationHandle handle,
                            winport::World& world);
  SuspendResumeRegistration(const SuspendResumeRegistration&) = delete;
  SuspendResumeRegistration& operator=(const SuspendResumeRegistration&) = delete;
  ~SuspendResumeRegistration();

  winport::PowerNotificationHandle handle() const { return handle_; }

 private:
  std::unique_ptr<WorkerSender> sender_;
  winport::PowerNotificationHandle handle_;
  winport::World& world_;
};

// Registers `sender` for suspend/resume notifications. A refusal releases the sender and
// fails with "注册 Windows 睡眠恢复通知失败，错误码 " + the code in decimal (Windows-failure form).
base::Expected<std::unique_ptr<SuspendResumeRegistration>, model::PlatformError>
register_suspend_resume_notification(WorkerSender sender, winport::World& world = winport::world());

// Opts the process out of execution-speed and timer-resolution throttling. A refusal is the
// Windows-failure form with the system's text; start-up ignores it.
base::Expected<void, model::PlatformError> disable_process_power_throttling(winport::World& world = winport::world());

}  // namespace quelto::windows
