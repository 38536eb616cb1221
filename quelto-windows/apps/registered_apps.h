#pragma once
// The applications Windows knows as installed: the shell's Apps folder (packaged
// applications and the desktop programs of the Start menu), scanned one request at a time
// on a thread of its own with a deadline, and opened through the shell.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "quelto-windows/apps/app_list.h"
#include "quelto-windows/apps/apps_env.h"

namespace quelto::windows {

inline constexpr base::Clock::Duration kRegisteredAppsWait = std::chrono::seconds(15);
inline constexpr base::Clock::Duration kAppsFolderScanLimit = std::chrono::seconds(14);

// One scan at a time (a second caller gets "应用扫描仍在进行，请稍后重试"), on the detached
// thread "quelto-apps-scan", awaited at most 15 s on the environment's clock
// ("应用扫描超时，请稍后重试"). `scan` replaces enumerate_apps_folder (tests).
AppListResult request_registered_apps(const AppsEnv& env = {});
AppListResult request_registered_apps(const AppsEnv& env,
                                      std::function<AppListResult(base::Clock::Instant start)> scan);

// The walk over the Apps folder, on the scan thread; `start` is when the request began.
AppListResult enumerate_apps_folder(base::Clock::Instant start, const AppsEnv& env = {});

// Opens "shell:AppsFolder\<id>" through the shell on the thread "quelto-registered-launch".
base::Expected<void, std::string> launch_registered_app(std::string_view target, const AppsEnv& env = {});

// Whether a scan thread is still at work.
bool registered_apps_scan_running();
// Waits on `clock` until no scan thread is at work or `deadline` has passed; whether none is.
bool wait_for_registered_apps_scan_end(base::Clock& clock, base::Clock::Instant deadline);

inline constexpr std::string_view kRegisteredAppsBusy = "应用扫描仍在进行，请稍后重试";

}  // namespace quelto::windows
