#pragma once
// A change of the feature modules asked for by the front end (set_feature_modules): the
// components the asked-for switches need, the save, and bringing the running parts in line
// with the switches that changed: the capsule on every change, the assistant stopped or
// started, the computer-control client stopped, the MCP bridge restored.

#include <chrono>
#include <string>
#include <string_view>

#include "app/settings/feature_module_services.h"
#include "app/settings/feature_modules.h"
#include "base/result.h"
#include "quelto-model/app_settings.h"
#include "winport/powershell.h"

namespace quelto::app::settings {

// Stops every Python process of the computer-control client (run by run_powershell_command,
// as the bridge control runs it).
inline constexpr std::string_view kStopComputerControlScript =
    "Get-CimInstance Win32_Process -Filter \"Name='pythonw.exe' or Name='python.exe'\" | Where-Object { "
    "$_.ExecutablePath -like '*radezer_mcp_desktop_client*' } | ForEach-Object { Stop-Process -Id $_.ProcessId "
    "-Force }";
// What it may take on a slow machine (the process list is read through CIM, and each match
// is ended); a run past it is a failure.
inline constexpr std::chrono::seconds kStopComputerControlLimit{60};

// Null members are the process's own (the process-wide switches and PowerShell, this
// build's services).
struct FeatureModuleChangeEnv {
  FeatureModuleState* state = nullptr;
  FeatureModuleServices* services = nullptr;
  winport::PowerShellHost* powershell = nullptr;
};

// The body of set_feature_modules once `requested` is decoded: the effective switches after
// the change, or the failure text. A failure after the save leaves the new switches saved.
base::Expected<model::Modules, std::string> change_feature_modules(const model::Modules& requested,
                                                            const FeatureModuleChangeEnv& env = {});

}  // namespace quelto::app::settings
