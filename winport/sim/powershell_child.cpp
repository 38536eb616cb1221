// The stand-in's piped PowerShell children (PowerShellHost::run_piped): simulated on the
// run's clock, or a registered script's native program run through run_process.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <utility>

#include "winport/powershell.h"
#include "winport/sim/powershell_state.h"
#include "winport/world.h"

namespace quelto::winport {

namespace {

// PowerShell's answer to "-File" naming a script that does not exist.
constexpr std::uint32_t kMissingFileExitCode = 0xFFFD0000;

// The script of "-File <path>" and the arguments after it; none without "-File".
std::optional<std::pair<std::filesystem::path, std::vector<std::string>>> file_argument(
    const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "-File") {
      return std::make_pair(std::filesystem::path(arguments[i + 1]),
                            std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                                     arguments.end()));
    }
  }
  return std::nullopt;
}

base::Error win32_failure(std::uint32_t code) { return base::Error{code, "Win32 error " + std::to_string(code)}; }

// Whether the run, not the child, ended it (TerminateProcess).
bool ended_by_run(ProcessOutcome outcome) {
  switch (outcome) {
    case ProcessOutcome::timed_out:
    case ProcessOutcome::cancelled:
    case ProcessOutcome::output_cap_exceeded:
    case ProcessOutcome::input_failed:
    case ProcessOutcome::output_failed:
    case ProcessOutcome::wait_failed: return true;
    default: return false;
  }
}

// Keeps at most `cap` bytes of `text`; whether it had more.
bool cut_to_cap(std::string& text, std::size_t cap) {
  if (text.size() <= cap) return false;
  text.resize(cap);
  return true;
}

// A simulated child from the close of its input: it runs for its run time on `clock` (or
// hangs), then gives its whole output at once.
ProcessRunResult simulate_child(const PowerShellChildScript& script, PowerShellOutput output,
                                const ProcessRunLimits& limits, base::Clock& clock) {
  ProcessRunResult result;
  // Its reader fails at once; the exit code is asked for before any wait.
  if (script.read_error) {
    result.outcome = ProcessOutcome::output_failed;
    result.error = win32_failure(*script.read_error);
    return result;
  }
  if (script.exit_code_error) {
    result.outcome = ProcessOutcome::wait_failed;
    result.error = win32_failure(*script.exit_code_error);
    return result;
  }
  const base::Clock::Instant finish =
      script.hang ? base::Clock::Instant::max() : clock.now() + script.run_time;
  std::mutex m;
  std::condition_variable cv;
  bool stop_requested = false;
  std::stop_callback on_stop(limits.stop, [&] {
    std::lock_guard g(m);
    stop_requested = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  clock.wait_until(lock, cv, std::min(finish, run_deadline(limits, clock.now())), [&] { return stop_requested; });
  if (stop_requested) {
    result.outcome = ProcessOutcome::cancelled;
    return result;
  }
  if (clock.now() < finish) {
    result.outcome = ProcessOutcome::timed_out;
    return result;
  }
  result.standard_output = std::move(output.standard_output);
  result.standard_error = std::move(output.standard_error);
  const bool over = cut_to_cap(result.standard_output, limits.output_cap);
  const bool error_over = cut_to_cap(result.standard_error, limits.output_cap);
  if (limits.on_output && !result.standard_output.empty()) limits.on_output(result.standard_output);
  if (over || error_over) {
    result.outcome = ProcessOutcome::output_cap_exceeded;
    return result;
  }
  if (script.signal) {
    result.outcome = ProcessOutcome::killed_by_signal;
    result.signal = *script.signal;
    return result;
  }
  result.exit_code = output.exit_code;
  return result;
}

}  // namespace

ProcessRunResult PowerShellHost::run_piped(const PowerShellCommand& command, std::string_view input,
                                           const ProcessRunLimits& limits) {
  ProcessRunLimits timed = limits;
  if (timed.clock == nullptr) timed.clock = &world().clock();
  base::Clock& clock = *timed.clock;
  timed.deadline = run_deadline(limits, clock.now());

  PowerShellOutput output;
  PowerShellChildScript script;
  ProgramTool tool;  // a copy: the map may change while the child runs
  std::optional<ProcessRunRequest> native;
  std::optional<ProcessListScript> process_script;
  std::size_t index = 0;
  std::uint64_t generation = 0;
  State& s = *state_;
  {
    std::lock_guard g(s.m);
    PowerShellRun run = powershell_run_record(command);
    run.piped = true;
    std::optional<base::Error> start_failure = s.start_failure;
    // A process-list script is carried out whatever fake answers the program otherwise.
    if ((process_script = s.process_script_locked(command))) {
      script = PowerShellChildScript{};
    } else if (const ProgramTool* found = s.find_tool_locked(command.program)) {
      tool = *found;
      ToolAnswer answer = tool(ToolStart{command.program, command.arguments, {}, true});
      start_failure = std::move(answer.start_failure);
      script = answer.script;
    } else {
      output = s.output;
      script = s.child_script;
    }
    run.started = !start_failure.has_value();
    if (start_failure) {
      s.runs.push_back(std::move(run));
      ProcessRunResult failed;
      failed.outcome = ProcessOutcome::start_failed;
      failed.error = std::move(start_failure);
      return failed;
    }

    // A script the program's own counterpart stands in for runs that program.
    if (auto file = !tool && s.script_programs_enabled ? file_argument(command.arguments) : std::nullopt) {
      const std::string name = file->first.filename().string();
      for (const auto& [script_name, program] : s.script_programs) {
        if (script_name != name) continue;
        const std::filesystem::path path = file->first.parent_path() / program;
        std::error_code ec;
        script = PowerShellChildScript{};
        if (!file->first.is_absolute() || !std::filesystem::is_regular_file(path, ec)) {
          output = PowerShellOutput{kMissingFileExitCode, "",
                                    "The argument '" + file->first.string() +
                                        "' to the -File parameter does not exist. Provide the path to an "
                                        "existing '.ps1' file as an argument to the -File parameter.\r\n"};
        } else {
          native = ProcessRunRequest{path.string(), std::move(file->second), command.extra_environment, {},
                                     std::string(input)};
        }
        break;
      }
    }
    run.open_handles = 5;  // process, thread, input, output and error
    s.runs.push_back(std::move(run));
    index = s.runs.size() - 1;
    generation = s.generation;
  }
  // The run's record as it goes on; a clear_runs() meanwhile leaves it alone.
  auto record = [&](auto&& change) {
    std::lock_guard g(s.m);
    if (generation == s.generation && index < s.runs.size()) change(s.runs[index]);
  };

  ProcessRunResult result;
  if (native) {
    record([&](PowerShellRun& run) { run.input = input; });
    result = run_process(*native, timed);
  } else if (script.no_output_pipe) {
    // Nothing of it could be read: it is ended before anything is written.
    result.outcome = ProcessOutcome::output_failed;
    result.error = win32_failure(kErrorInvalidHandle);
  } else if (!input.empty() && script.write_error) {
    result.outcome = ProcessOutcome::input_failed;
    result.error = win32_failure(*script.write_error);
  } else {
    record([&](PowerShellRun& run) {
      run.input = input;
      run.input_closed = true;
      run.open_handles = 4;
    });
    if (process_script) {
      // Carried out on this machine's processes once its input is closed.
      output = run_process_list_script(*process_script);
    } else if (tool) {
      // A tool decides its output once it has the whole input.
      ToolAnswer answer = tool(ToolStart{command.program, command.arguments, std::string(input), false});
      output = std::move(answer.output);
      script.run_time = answer.script.run_time;
      script.hang = answer.script.hang;
      if (answer.script.read_error) script.read_error = answer.script.read_error;
      if (answer.script.exit_code_error) script.exit_code_error = answer.script.exit_code_error;
      if (answer.script.signal) script.signal = answer.script.signal;
    }
    result = simulate_child(script, std::move(output), timed, clock);
  }
  record([&](PowerShellRun& run) {
    run.input_closed = true;
    run.terminated = ended_by_run(result.outcome);
    run.open_handles = 0;
  });
  return result;
}

void PowerShellSim::set_process_script(ProcessListScript script) {
  PowerShellHost::State& s = state();
  std::lock_guard g(s.m);
  std::erase_if(s.process_scripts, [&](const ProcessListScript& p) { return p.text == script.text; });
  s.process_scripts.push_back(std::move(script));
}

std::optional<ProcessListScript> PowerShellHost::State::process_script_locked(const PowerShellCommand& command) const {
  for (std::size_t i = 0; i + 1 < command.arguments.size(); ++i) {
    if (command.arguments[i] != "-Command") continue;
    for (const ProcessListScript& p : process_scripts) {
      if (p.text == command.arguments[i + 1]) return p;
    }
  }
  return std::nullopt;
}

void PowerShellSim::set_script_programs_enabled(bool enabled) {
  std::lock_guard g(state().m);
  state().script_programs_enabled = enabled;
}

void PowerShellSim::set_script_program(std::string script, std::string program) {
  PowerShellHost::State& s = state();
  std::lock_guard g(s.m);
  for (auto& entry : s.script_programs) {
    if (entry.first == script) {
      entry.second = std::move(program);
      return;
    }
  }
  s.script_programs.emplace_back(std::move(script), std::move(program));
}

void PowerShellSim::set_child_script(PowerShellChildScript script) {
  std::lock_guard g(state().m);
  state().child_script = std::move(script);
}

}  // namespace quelto::winport
