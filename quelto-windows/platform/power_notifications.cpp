/*
 * Turns Windows suspend and resume broadcasts into worker messages and ties the registration's
 * lifetime to its sender. register_suspend_resume_notification puts the worker's sender in a heap
 * box, registers a callback that reads the box through a raw pointer, and hands both to a
 * SuspendResumeRegistration, whose destructor unregisters before it frees the box.
 * disable_process_power_throttling, which stands apart, turns off execution-speed and
 * timer-resolution throttling for the process.
 */
#include "quelto-windows/platform/power_notifications.h"

#include <string>
#include <utility>

#include "quelto-windows/platform/windows_errors.h"

namespace quelto::windows {

std::uint32_t power_broadcast_callback(std::uint32_t event_type, const WorkerSender& sender) {
  // The callback may run on any Windows thread, so it sends on its own copy of the sender.
  WorkerSender out = sender;
  switch (event_type) {
    case kPowerSuspend:
      (void)out.send(SystemSuspendMessage{});
      break;
    case kPowerResumeCritical:
    case kPowerResumeSuspend:
    case kPowerResumeAutomatic:
      (void)out.send(SystemResumeMessage{});
      break;
    default:
      break;
  }
  return 0;
}

SuspendResumeRegistration::SuspendResumeRegistration(std::unique_ptr<WorkerSender> sender,
                                                     winport::PowerNotificationHandle handle, winport::World& world)
    : sender_(std::move(sender)), handle_(handle), world_(world) {}

SuspendResumeRegistration::~SuspendResumeRegistration() {
  // The sender is reset only after this call, because the registered lambda still holds a raw
  // pointer into it.
  if (handle_ != 0) (void)winport::power_unregister_suspend_resume_notification(handle_, world_);
  sender_.reset();
}

base::Expected<std::unique_ptr<SuspendResumeRegistration>, model::PlatformError>
register_suspend_resume_notification(WorkerSender sender, winport::World& world) {
  // The heap box keeps the address handed to the callback valid when box is later moved into the
  // registration.
  auto box = std::make_unique<WorkerSender>(std::move(sender));
  const WorkerSender* context = box.get();
  auto handle = winport::power_register_suspend_resume_notification(
      winport::kDeviceNotifyCallback,
      [context](std::uint32_t event_type) { return power_broadcast_callback(event_type, *context); }, world);
  // On failure box goes out of scope here and frees the sender; no callback was left registered to
  // read it.
  if (!handle) {
    return base::fail(model::PlatformError::windows_api("注册 Windows 睡眠恢复通知失败，错误码 " +
                                                        std::to_string(handle.error())));
  }
  return std::make_unique<SuspendResumeRegistration>(std::move(box), *handle, world);
}

base::Expected<void, model::PlatformError> disable_process_power_throttling(winport::World& world) {
  // Both bits in control_mask with a state_mask of 0 turn both kinds of throttling off.
  const winport::ProcessPowerThrottlingState state{
      .version = winport::kProcessPowerThrottlingCurrentVersion,
      .control_mask =
          winport::kProcessPowerThrottlingExecutionSpeed | winport::kProcessPowerThrottlingIgnoreTimerResolution,
      .state_mask = 0,
  };
  auto set = winport::set_process_power_throttling(state, world);
  // The Win32 code is first turned into an HRESULT, and that HRESULT then becomes the platform
  // error.
  if (!set) return base::fail(platform_error_from_hresult(hresult_from_win32(set.error())));
  return {};
}

}  // namespace quelto::windows
