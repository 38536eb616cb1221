#pragma once
// Power management of the port: suspend/resume notifications
// (PowerRegisterSuspendResumeNotification with a callback) and the process's power
// throttling state (SetProcessInformation with ProcessPowerThrottling).

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace quelto::winport {

class World;
World& world();

// Power broadcast event types as Windows numbers them.
inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;

inline constexpr std::uint32_t kDeviceNotifyCallback = 2;

// The callback gets the event type (PBT_*) and answers a ULONG (0).
using PowerBroadcastCallback = std::function<std::uint32_t(std::uint32_t event_type)>;

using PowerNotificationHandle = std::uint64_t;  // HPOWERNOTIFY, never 0 once registered

// PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, {callback}): the handle,
// or the Win32 error code it returned. The callback runs on the world's event thread:
// once with PBT_APMSUSPEND when the machine sleeps, and on wake with
// PBT_APMRESUMEAUTOMATIC followed by PBT_APMRESUMESUSPEND.
base::Expected<PowerNotificationHandle, std::uint32_t> power_register_suspend_resume_notification(
    std::uint32_t flags, PowerBroadcastCallback callback, World& w = world());
// PowerUnregisterSuspendResumeNotification: 0, or ERROR_INVALID_HANDLE (6) for a handle
// that is not registered. Once it returns, the callback is not running and never runs
// again (unless it is called from the callback itself).
std::uint32_t power_unregister_suspend_resume_notification(PowerNotificationHandle handle, World& w = world());

// PROCESS_POWER_THROTTLING_STATE (12 bytes).
inline constexpr std::uint32_t kProcessPowerThrottlingCurrentVersion = 1;
inline constexpr std::uint32_t kProcessPowerThrottlingExecutionSpeed = 0x1;
inline constexpr std::uint32_t kProcessPowerThrottlingIgnoreTimerResolution = 0x4;

struct ProcessPowerThrottlingState {
  std::uint32_t version = kProcessPowerThrottlingCurrentVersion;
  std::uint32_t control_mask = 0;
  std::uint32_t state_mask = 0;
  friend bool operator==(const ProcessPowerThrottlingState&, const ProcessPowerThrottlingState&) = default;
};

// SetProcessInformation(current process, ProcessPowerThrottling, state): nothing, or the
// Win32 error code (GetLastError) of a zero return.
base::Expected<void, std::uint32_t> set_process_power_throttling(const ProcessPowerThrottlingState& state,
                                                                 World& w = world());

}  // namespace quelto::winport
