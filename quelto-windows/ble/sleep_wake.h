#pragma once
// Sleep and wake of a BLE worker. Windows drops Bluetooth LE links when it sleeps and the
// remote's GATT objects are useless after wake, so the worker gives its remote's resources
// back itself when sleep is announced, reconnects nothing while asleep, and reconnects at
// once after wake.

#include <string_view>

#include "quelto-windows/ble/ble_worker.h"

namespace quelto::windows {

inline constexpr std::string_view kSleepText = "Windows 已进入睡眠，小米语音遥控器资源已释放";
inline constexpr std::string_view kResumeText = "Windows 已恢复，正在重新连接小米语音遥控器";
inline constexpr std::string_view kRestoreWhileAsleepText = "Windows 当前处于睡眠状态，恢复后将重新连接小米语音遥控器";

// SystemSuspend: checkpoint line, suspended, no deadlines, session teardown, then phase
// suspended keeping the remote's name and model (or the cleanup-failure rule).
void handle_system_suspend(BleWorker& w);

// SystemResume: checkpoint line; when the worker was suspended, a fresh backoff and window
// and either idle (no target) or reconnecting now.
void handle_system_resume(BleWorker& w);

}  // namespace quelto::windows
