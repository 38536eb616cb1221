#pragma once
// One run of the component installer script, install-component.ps1 beside the executable,
// under PowerShell: the request goes to its standard input as one compact JSON object, its
// standard output carries progress lines, its standard error the failure markers, and the
// component counts as installed when the script exits 0 and the installed copy is ready.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/components/catalogue.h"
#include "app/components/download_state.h"
#include "app/components/install_state.h"
#include "base/clock.h"
#include "base/result.h"
#include "winport/powershell.h"

namespace quelto::app::components {

inline constexpr std::string_view kInstallerScriptName = "install-component.ps1";
inline constexpr std::string_view kPublicClosedMarker = "[MIVORA_COMPONENT_PUBLIC_CLOSED]";
inline constexpr std::string_view kHttpErrorMarker = "[MIVORA_COMPONENT_HTTP_ERROR]";
// The script fails a download that stalls by itself; this only ends one that hangs, and
// leaves the largest archive time enough on a slow link.
inline constexpr auto kInstallerLimit = std::chrono::hours(2);

struct InstallerEnv {
  ComponentPaths paths = current_component_paths();
  winport::PowerShellHost* powershell = nullptr;  // null: the process's
  ComponentDownloadState* state = nullptr;        // null: the process's
  std::function<void(std::string)> log;           // null: the diagnostic log
  base::Clock* clock = nullptr;                   // null: the default clock
};

// The run could not be carried out at all (the components folder is not Unicode text); the
// job reports it as a failed task.
struct InstallerAbort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The request text for `row` (members sorted, no spaces, no trailing line break).
std::string installer_request(const Component& row, const std::string& root);

// The job's text for a failed script run: the two markers first, then the general text.
std::string installer_failure_text(const Component& row, std::string_view standard_error);

// Runs the script for `row` to its end; success when the installed copy is ready. Blocking.
// Throws InstallerAbort when the run cannot be carried out.
base::Expected<void, std::string> run_component_installer(const Component& row, const InstallerEnv& env);

}  // namespace quelto::app::components
