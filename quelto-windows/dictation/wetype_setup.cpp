#include "quelto-windows/dictation/wetype_setup.h"

#include <chrono>
#include <utility>

#include "base/json/reader.h"
#include "base/unicode.h"
#include "winport/shell.h"
#include "winport/shell_execute.h"
#include "winport/world.h"

namespace quelto::windows {

namespace json = base::json;

namespace {

winport::PowerShellHost& host_of(const ProgramEnv& env) { return env.host ? *env.host : winport::powershell(); }
winport::World& world_of(const ProgramEnv& env) { return env.world ? *env.world : winport::world(); }

}  // namespace

base::Expected<std::string, std::string> powershell_path(const ProgramEnv& env) {
  auto dir = winport::get_system_directory(world_of(env));
  if (!dir) return base::fail(std::string("GetSystemDirectoryW failed (os error " + std::to_string(dir.error()) + ")"));
  return *dir + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

base::Expected<std::string, std::string> winget_path(const ProgramEnv& env) {
  auto local = winport::known_folder_local_app_data(env.env);
  if (!local) return base::fail(local.error().message);
  return (*local / "Microsoft" / "WindowsApps" / "winget.exe").string();
}

winport::ProcessRunResult run_with_limit(const winport::PowerShellCommand& command, std::string_view input,
                                         base::Clock::Duration limit, const ProgramEnv& env) {
  base::Clock& clock = world_of(env).clock();
  winport::ProcessRunLimits limits;
  limits.clock = &clock;
  limits.deadline = clock.now() + limit;
  return host_of(env).run_piped(command, input, limits);
}

std::optional<std::string> run_failure_text(const winport::ProcessRunResult& run, base::Clock::Duration limit,
                                            std::string_view program) {
  const std::string name(program);
  switch (run.outcome) {
    case winport::ProcessOutcome::exited: return std::nullopt;
    // Cut off or ended from elsewhere: its exit code and output say nothing of what it did.
    case winport::ProcessOutcome::timed_out: {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return name + " 运行超时（" + std::to_string(seconds) + " 秒）";
    }
    case winport::ProcessOutcome::killed_by_signal:
      return name + " 被外部结束（信号 " + std::to_string(run.signal) + "）";
    case winport::ProcessOutcome::cancelled: return name + " 运行已取消";
    case winport::ProcessOutcome::output_cap_exceeded: return name + " 输出过长";
    case winport::ProcessOutcome::start_failed:
    case winport::ProcessOutcome::input_failed:
    case winport::ProcessOutcome::output_failed:
    case winport::ProcessOutcome::wait_failed: break;
  }
  return run.error ? run.error->message : "无法运行 " + name;
}

base::Expected<bool, std::string> is_wetype_installed(const ProgramEnv& env) {
  auto program = powershell_path(env);
  if (!program) return base::fail(std::string(kCheckCannotStart));
  winport::PowerShellCommand command;
  command.program = *program;
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kWetypeCheckScript)};
  const winport::ProcessRunResult run = run_with_limit(command, {}, kWetypeCheckLimit, env);
  switch (run.outcome) {
    case winport::ProcessOutcome::start_failed: return base::fail(std::string(kCheckCannotStart));
    case winport::ProcessOutcome::timed_out: return base::fail(std::string(kCheckTimedOut));
    case winport::ProcessOutcome::killed_by_signal: return base::fail(std::string(kCheckScriptFailed));
    case winport::ProcessOutcome::exited: break;
    default: return base::fail(std::string(kCheckFailed));
  }
  if (run.exit_code != 0) return base::fail(std::string(kCheckScriptFailed));
  const std::string answer = base::unicode_trim(run.standard_output);
  if (answer == "installed") return true;
  if (answer == "missing") return false;
  return base::fail(std::string(kCheckAmbiguous));
}

base::Expected<void, std::string> check_winget_source_export(std::string_view standard_output) {
  auto exported = json::parse(standard_output);
  if (!exported) return base::fail(std::string(kWingetSourceUnreadable));
  const json::Value* arg = exported->get("Arg");
  if (arg == nullptr || !arg->is_string() || *arg->as_string() != kOfficialWingetSource) {
    return base::fail(std::string(kWingetSourceNotOfficial));
  }
  return {};
}

base::Expected<void, std::string> install_wetype_package(const ProgramEnv& env) {
  auto installed = is_wetype_installed(env);
  if (!installed) return base::fail(std::move(installed).error());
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

  auto after = is_wetype_installed(env);
  if (!after) return base::fail(std::move(after).error());
  if (!*after) return base::fail(std::string(kWetypeNotDetected));
  return {};
}

}  // namespace quelto::windows
