/*
 * Runs helper programs under a deadline and turns runs that did not exit by themselves into
 * user-facing text. A ProgramEnv whose host or world is null falls back to the process-wide host
 * and world, so one environment can be passed unchanged to powershell_path, run_with_limit and
 * run_failure_text. The deadline is taken from the world's clock, and the same limit is later
 * passed to run_failure_text to report the seconds.
 */
#include "quelto-windows/platform/program_run.h"

#include <chrono>

#include "winport/shell_execute.h"
#include "winport/world.h"

namespace quelto::windows {

namespace {

winport::PowerShellHost& host_of(const ProgramEnv& env) { return env.host ? *env.host : winport::powershell(); }
winport::World& world_of(const ProgramEnv& env) { return env.world ? *env.world : winport::world(); }

}  // namespace

base::Expected<std::string, std::string> powershell_path(const ProgramEnv& env) {
  auto dir = winport::get_system_directory(world_of(env));
  // The message carries the failed query's own error number, so the caller sees why the system
  // folder was not found.
  if (!dir) return base::fail(std::string("GetSystemDirectoryW failed (os error " + std::to_string(dir.error()) + ")"));
  return *dir + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

winport::ProcessRunResult run_with_limit(const winport::PowerShellCommand& command, std::string_view input,
                                         base::Clock::Duration limit, const ProgramEnv& env) {
  base::Clock& clock = world_of(env).clock();
  winport::ProcessRunLimits limits;
  limits.clock = &clock;
  // The deadline is fixed once, at the call: with the clock at 10 s and a 30 s limit, the run is
  // ended at 40 s on that clock.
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
      // The cast truncates toward zero, so a 90.5 s limit is reported as 90 seconds and a limit
      // under one second as 0.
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
    // The failure kinds break out of the switch so they share the fallback below: the run's own
    // error message if it has one, else the generic text.
    case winport::ProcessOutcome::wait_failed: break;
  }
  return run.error ? run.error->message : "无法运行 " + name;
}

}  // namespace quelto::windows
