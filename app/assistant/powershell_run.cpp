/*
 * Runs one PowerShell script under a deadline. The result is either the exit code and both
 * outputs, or a failure text. The runner resolves the program path, builds a non-interactive
 * command line without a profile, and hands the finished run to powershell_run_result.
 */
#include "app/assistant/powershell_run.h"

#include <utility>

namespace quelto::app::assistant {

base::Expected<PowerShellRun, std::string> run_powershell_command(std::string_view script, std::string_view input,
                                                                  base::Clock::Duration limit,
                                                                  const windows::ProgramEnv& env) {
  auto program = windows::powershell_path(env);
  if (!program) return base::fail(std::move(program).error());
  winport::PowerShellCommand command;
  command.program = *program;
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  return powershell_run_result(windows::run_with_limit(command, input, limit, env), limit);
}

base::Expected<PowerShellRun, std::string> powershell_run_result(const winport::ProcessRunResult& run,
                                                                 base::Clock::Duration limit) {
  // run_failure_text decides what counts as not ending by itself, such as a deadline overrun; only
  // its absence yields a result.
  if (auto failed = windows::run_failure_text(run, limit, "PowerShell")) return base::fail(std::move(*failed));
  return PowerShellRun{run.exit_code, run.standard_output, run.standard_error};
}

}  // namespace quelto::app::assistant
