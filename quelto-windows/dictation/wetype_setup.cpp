#include "quelto-windows/dictation/wetype_setup.h"

#include <array>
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

PolledRun run_polled(const winport::PowerShellCommand& command, std::string_view input, base::Clock::Duration limit,
                     const ProgramEnv& env, bool limit_from_input) {
  winport::World& w = world_of(env);
  base::Clock& clock = w.clock();
  PolledRun result;
  base::Clock::Instant deadline = clock.now() + limit;
  auto child = host_of(env).spawn(command, w);
  if (!child) {
    result.outcome = PolledRun::Outcome::cannot_start;
    return result;
  }
  std::optional<winport::ChildOutputPipe> output = child->take_output();
  if (!input.empty()) {
    if (!child->write_input(input)) {
      // The child is left to end by itself.
      child->close_input();
      result.outcome = PolledRun::Outcome::write_failed;
      return result;
    }
  }
  child->close_input();
  if (limit_from_input) deadline = clock.now() + limit;
  for (;;) {
    auto code = child->exit_code();
    if (!code) {
      result.outcome = PolledRun::Outcome::query_failed;
      return result;
    }
    if (*code != winport::kStillActive) {
      result.exit_code = *code;
      if (!output) {
        result.outcome = PolledRun::Outcome::read_failed;
        return result;
      }
      std::array<char, 4096> buffer{};
      for (;;) {
        auto n = output->read(buffer);
        if (!n) {
          result.outcome = PolledRun::Outcome::read_failed;
          return result;
        }
        if (*n == 0) break;
        result.standard_output.append(buffer.data(), *n);
      }
      result.outcome = PolledRun::Outcome::exited;
      return result;
    }
    if (clock.now() >= deadline) {
      (void)child->terminate(1);
      (void)child->wait();
      result.outcome = PolledRun::Outcome::timed_out;
      return result;
    }
    clock.sleep_for(kProcessPollPeriod);
  }
}

base::Expected<bool, std::string> is_wetype_installed(const ProgramEnv& env) {
  auto program = powershell_path(env);
  if (!program) return base::fail(std::string(kCheckCannotStart));
  winport::PowerShellCommand command;
  command.program = *program;
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kWetypeCheckScript)};
  PolledRun run = run_polled(command, {}, kWetypeCheckLimit, env);
  switch (run.outcome) {
    case PolledRun::Outcome::cannot_start: return base::fail(std::string(kCheckCannotStart));
    case PolledRun::Outcome::timed_out: return base::fail(std::string(kCheckTimedOut));
    case PolledRun::Outcome::exited: break;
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
  auto exported = host_of(env).run(source);
  if (!exported) return base::fail(std::string(kWingetMissing));
  if (auto checked = check_winget_source_export(exported->standard_output); !checked) return checked;

  winport::PowerShellCommand install;
  install.program = *program;
  install.arguments = {"install", "--id", "Tencent.WeType", "--exact", "--source", "winget", "--interactive",
                       "--accept-source-agreements", "--accept-package-agreements", "--disable-interactivity"};
  auto ran = host_of(env).run(install);
  if (!ran) return base::fail(std::string(kWetypeInstallerCannotStart));
  if (ran->exit_code != 0) return base::fail(std::string(kWetypeInstallIncomplete));

  auto after = is_wetype_installed(env);
  if (!after) return base::fail(std::move(after).error());
  if (!*after) return base::fail(std::string(kWetypeNotDetected));
  return {};
}

}  // namespace quelto::windows
