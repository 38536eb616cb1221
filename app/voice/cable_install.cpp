/*
 * Installs the virtual cable driver. install_virtual_cable checks the build identifier, makes sure
 * the component is downloaded and reads the script only through its recorded digest. It writes
 * those verified bytes into a private copy and hands that copy to launch_cable_installer.
 * launch_cable_installer runs the copy under PowerShell within a time limit, logs the result and
 * turns the run's outcome into a failure text or success.
 */
#include "app/voice/cable_install.h"

#include <optional>
#include <system_error>
#include <utility>

#include "base/log_sink.h"
#include "base/paths.h"
#include "base/private_copy.h"

namespace quelto::app::voice {

base::Expected<void, std::string> launch_cable_installer(const std::filesystem::path& script,
                                                         const std::filesystem::path& package_root,
                                                         const CableInstallDeps& deps) {
  auto program = windows::powershell_path(deps.programs);
  if (!program) return base::fail(std::string(kCableInstallerCannotStart));
  winport::PowerShellCommand command;
  command.program = *program;
  // -File runs the private copy, while -PackageRoot names the component folder that holds the
  // original script, where the driver package stays.
  command.arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string(),
                       "-PackageRoot", package_root.string()};
  const winport::ProcessRunResult ran = windows::run_with_limit(command, {}, kCableInstallLimit, deps.programs);
  if (ran.outcome == winport::ProcessOutcome::start_failed) return base::fail(std::string(kCableInstallerCannotStart));
  // A run cut off at its limit or ended from elsewhere installed nothing that can be told.
  const std::optional<std::string> not_ended = windows::run_failure_text(ran, kCableInstallLimit, "PowerShell");
  // An exit code counts only when the run ended by itself; for example, a run cut off at the limit
  // is not passed even if its exit code reads 0.
  const bool passed = !not_ended && (ran.exit_code == 0 || ran.exit_code == 3010);
  std::string line = std::string("virtual_cable action=launch_installer result=") + (passed ? "passed" : "failed");
  // The result line is logged before any failure is returned, so runs cut off or failed are logged
  // as result=failed too.
  base::log_to(deps.log, std::move(line));
  if (not_ended) return base::fail(std::string(kCableInstallerNotEnded) + *not_ended);
  if (!passed) return base::fail(std::string(kCableInstallIncomplete));
  return {};
}

base::Expected<void, std::string> install_virtual_cable(const CableInstallDeps& deps) {
  // Any other application identifier fails here, before a download is started.
  if (deps.identifier != kCableIdentifier) return base::fail(std::string(kCableNotBundled));
  if (auto job = deps.components.run_download_job(kRemoteComponent); !job) return job;
  const std::filesystem::path script = deps.components.resolve_file(kRemoteComponent, kCableInstallerScript);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) return base::fail(std::string(kCableScriptMissing));
  // Checked right before the run, so a script replaced after the download never runs.
  // A script without a record is refused like a changed one: nothing unverified runs.
  auto checked = deps.components.read_recorded_file(kRemoteComponent, kCableInstallerScript);
  // checked holds either a failure (no recorded digest) or an optional that is empty on a mismatch
  // or a read error; both give the same refusal text.
  if (!checked || !*checked) return base::fail(std::string(kCableScriptTampered));
  std::filesystem::path parent = deps.copy_parent;
  // With no copy_parent set, the system temporary folder is used; if that cannot be found, the
  // installer cannot start.
  if (parent.empty()) {
    auto temp = base::system_temp_dir();
    if (!temp) return base::fail(std::string(kCableInstallerCannotStart));
    parent = *temp;
  }
  // The copy is made from **checked, the bytes already matched against the digest, not from a
  // second read of the file on disk.
  const base::PrivateCopy::File files[] = {{std::string(kCableInstallerScript), **checked}};
  auto copy = base::PrivateCopy::create(parent, "cable-installer-", files);
  if (!copy) return base::fail(std::string(kCableInstallerCannotStart));
  // The copy goes once the installer has ended.
  return launch_cable_installer(copy->root() / std::string(kCableInstallerScript), script.parent_path(), deps);
}

}  // namespace quelto::app::voice
