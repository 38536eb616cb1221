/*
 * Checks for the input-method package and installs it through PowerShell and WinGet, each process
 * run under its own time limit. install_wetype_package succeeds at once when the package is
 * already there; otherwise it locates winget.exe, exports the "winget" source and requires it to
 * be the official one, runs an exact-id interactive install and then checks the installation
 * again. Each failure returns one of the user-facing text constants, with the run's failure text
 * appended where there is one.
 */
#include "quelto-windows/dictation/wetype_setup.h"

#include <chrono>
#include <utility>

#include "base/json/reader.h"
#include "base/unicode.h"
#include "winport/shell.h"
#include "winport/shell_execute.h"

namespace quelto::windows {

namespace json = base::json;

// Builds <LocalAppData>\Microsoft\WindowsApps\winget.exe; the file's existence is not checked
// here, so a missing one shows up as a start failure later.
base::Expected<std::string, std::string> winget_path(const ProgramEnv& env) {
  auto local = winport::known_folder_local_app_data(env.env);
  if (!local) return base::fail(local.error().message);
  return (*local / "Microsoft" / "WindowsApps" / "winget.exe").string();
}

base::Expected<bool, std::string> is_wetype_installed(const ProgramEnv& env) {
  auto program = powershell_path(env);
  if (!program) return base::fail(std::string(kCheckCannotStart));
  winport::PowerShellCommand command;
  command.program = *program;
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kWetypeCheckScript)};
  const winport::ProcessRunResult run = run_with_limit(command, {}, kWetypeCheckLimit, env);
  // Only a normal exit goes on; start failures, timeouts, kills and any other outcome each map to
  // their own text.
  switch (run.outcome) {
    case winport::ProcessOutcome::start_failed: return base::fail(std::string(kCheckCannotStart));
    case winport::ProcessOutcome::timed_out: return base::fail(std::string(kCheckTimedOut));
    case winport::ProcessOutcome::killed_by_signal: return base::fail(std::string(kCheckScriptFailed));
    case winport::ProcessOutcome::exited: break;
    default: return base::fail(std::string(kCheckFailed));
  }
  if (run.exit_code != 0) return base::fail(std::string(kCheckScriptFailed));
  // Trimmed output must be exactly "installed" or "missing"; anything else, empty output included,
  // is ambiguous.
  const std::string answer = base::unicode_trim(run.standard_output);
  if (answer == "installed") return true;
  if (answer == "missing") return false;
  return base::fail(std::string(kCheckAmbiguous));
}

base::Expected<void, std::string> check_winget_source_export(std::string_view standard_output) {
  auto exported = json::parse(standard_output);
  if (!exported) return base::fail(std::string(kWingetSourceUnreadable));
  const json::Value* arg = exported->get("Arg");
  // A missing or non-string "Arg" counts the same as a different source.
  if (arg == nullptr || !arg->is_string() || *arg->as_string() != kOfficialWingetSource) {
    return base::fail(std::string(kWingetSourceNotOfficial));
  }
  return {};
}

base::Expected<void, std::string> install_wetype_package(const ProgramEnv& env) {
  auto installed = is_wetype_installed(env);
  if (!installed) return base::fail(std::move(installed).error());
  // An installed package returns success without starting WinGet.
  if (*installed) return {};

  auto program = winget_path(env);
  if (!program) return base::fail(std::string(kWingetMissing));
  winport::PowerShellCommand source;
  source.program = *program;
  source.arguments = {"source", "export", "winget"};
  const winport::ProcessRunResult exported = run_with_limit(source, {}, kWingetSourceLimit, env);
  if (exported.outcome == winport::ProcessOutcome::start_failed) return base::fail(std::string(kWingetMissing));
  // An export cut off, or ended from elsewhere, verified nothing.
  if (auto failed = run_failure_text(exported, kWingetSourceLimit, "WinGet")) {
    return base::fail(std::string(kWingetSourceNotEnded) + *failed);
  }
  // The install runs only after the exported source matched the official one.
  if (auto checked = check_winget_source_export(exported.standard_output); !checked) return checked;

  winport::PowerShellCommand install;
  install.program = *program;
  install.arguments = {"install", "--id", "Tencent.WeType", "--exact", "--source", "winget", "--interactive",
                       "--accept-source-agreements", "--accept-package-agreements", "--disable-interactivity"};
  const winport::ProcessRunResult ran = run_with_limit(install, {}, kWetypeInstallLimit, env);
  if (ran.outcome == winport::ProcessOutcome::start_failed) {
    return base::fail(std::string(kWetypeInstallerCannotStart));
  }
  if (auto failed = run_failure_text(ran, kWetypeInstallLimit, "WinGet")) {
    return base::fail(std::string(kWetypeInstallerNotEnded) + *failed);
  }
  if (ran.exit_code != 0) return base::fail(std::string(kWetypeInstallIncomplete));

  // A zero exit is not taken as proof: the check script must then report the package installed, or
  // the install counts as not detected.
  auto after = is_wetype_installed(env);
  if (!after) return base::fail(std::move(after).error());
  if (!*after) return base::fail(std::string(kWetypeNotDetected));
  return {};
}

}  // namespace quelto::windows
