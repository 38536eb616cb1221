#include "app/assistant/powershell_run.h"

#include <chrono>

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
  switch (run.outcome) {
    case winport::ProcessOutcome::exited:
      return PowerShellRun{run.exit_code, run.standard_output, run.standard_error};
    // Cut off or ended from elsewhere: its exit code and output say nothing of what it did.
    case winport::ProcessOutcome::timed_out: {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return base::fail("PowerShell 运行超时（" + std::to_string(seconds) + " 秒）");
    }
    case winport::ProcessOutcome::killed_by_signal:
      return base::fail("PowerShell 被外部结束（信号 " + std::to_string(run.signal) + "）");
    case winport::ProcessOutcome::cancelled: return base::fail(std::string("PowerShell 运行已取消"));
    case winport::ProcessOutcome::output_cap_exceeded: return base::fail(std::string("PowerShell 输出过长"));
    case winport::ProcessOutcome::start_failed:
    case winport::ProcessOutcome::input_failed:
    case winport::ProcessOutcome::output_failed:
    case winport::ProcessOutcome::wait_failed: break;
  }
  return base::fail(run.error ? run.error->message : std::string("无法运行 PowerShell"));
}

}  // namespace quelto::app::assistant
