#include "winport/powershell.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/ascii.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/os_error.h"
#include "base/windows_command_line.h"
#include "winport/sim/op_args.h"
#include "winport/sim/powershell_sim.h"
#include "winport/sim/powershell_state.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {

namespace json = base::json;

PowerShellHost::PowerShellHost() : state_(std::make_unique<State>()) {}

PowerShellHost::~PowerShellHost() = default;

// Copies the command's fields into a run record; `command_line` is program and arguments joined
// with Windows command-line quoting. The started, piped and handle fields are not set here.
PowerShellRun powershell_run_record(const PowerShellCommand& command) {
  PowerShellRun run;
  run.program = command.program;
  run.arguments = command.arguments;
  run.command_line = base::windows_command_line(command.program, command.arguments);
  run.no_window = command.no_window;
  run.extra_environment = command.extra_environment;
  return run;
}

ProcessRunResult PowerShellHost::run(const PowerShellCommand& command, const ProcessRunLimits& limits) {
  return run_piped(command, {}, limits);
}

// Compares the last `suffix.size()` characters of `program`, lowercased and with '\' turned into
// '/', to `suffix` as given, so only a lowercase, '/'-separated suffix can match. Example:
// "C:\Tools\Git.EXE" with "/git.exe" gives the tail "/git.exe", which matches. "C:\mygit.exe" with
// "git.exe" matches the tail but is refused, since the suffix does not start at a separator and is
// not the whole path. An empty suffix never matches.
bool program_matches_tool(std::string_view program, std::string_view suffix) {
  if (suffix.empty() || program.size() < suffix.size()) return false;
  std::string tail = base::ascii_to_lower(program.substr(program.size() - suffix.size()));
  std::replace(tail.begin(), tail.end(), '\\', '/');
  if (tail != suffix) return false;
  // At a folder boundary: the suffix starts with a separator or the whole path is it.
  return suffix.front() == '/' || program.size() == suffix.size();
}

// The caller must hold `m`. Entries are tried in insertion order and the first match wins, so
// overlapping suffixes resolve by the order they were set.
const ProgramTool* PowerShellHost::State::find_tool_locked(std::string_view program) const {
  for (const auto& [suffix, tool] : tools) {
    if (program_matches_tool(program, suffix)) return &tool;
  }
  return nullptr;
}

std::vector<PowerShellRun> PowerShellSim::runs() const {
  std::lock_guard g(state().m);
  return state().runs;
}

void PowerShellSim::clear_runs() {
  std::lock_guard g(state().m);
  state().runs.clear();
  // Each clear advances `generation` along with emptying the list.
  ++state().generation;
}

void PowerShellSim::set_tool(std::string suffix, ProgramTool tool) {
  PowerShellHost::State& s = state();
  std::lock_guard g(s.m);
  // Any entry with the same suffix is dropped first, so a suffix appears at most once. An empty
  // tool only removes the entry. A replaced tool moves to the end of the match order.
  std::erase_if(s.tools, [&](const auto& entry) { return entry.first == suffix; });
  if (tool) s.tools.emplace_back(std::move(suffix), std::move(tool));
}

void PowerShellSim::set_start_failure(std::optional<base::Error> error) {
  std::lock_guard g(state().m);
  state().start_failure = std::move(error);
}

void PowerShellSim::set_output(PowerShellOutput output) {
  std::lock_guard g(state().m);
  state().output = std::move(output);
}

PowerShellHost& powershell() {
  // The function-local static is initialised once, thread-safely, on first call.
  static auto* host = new PowerShellHost();  // never destroyed: late runs at exit are safe
  return *host;
}

// The error a missing powershell.exe gives: code kErrorFileNotFound with the system's message
// text.
base::Error powershell_not_found_error() {
  return base::Error{base::kErrorFileNotFound, "The system cannot find the file specified. (os error 2)"};
}

namespace {

// The members of the control ops, read with the record layer.
struct RunsArgs {
  std::optional<bool> clear;
};
constexpr auto json_schema(json::Type<RunsArgs>) {
  return json::record<RunsArgs>("powershell.runs", json::optional("clear", &RunsArgs::clear)).without_sequence_form();
}

struct PowerShellConfigureArgs {
  std::optional<bool> unable_to_start;
  std::optional<std::uint32_t> error_code;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> standard_output;
  std::optional<std::string> standard_error;
  // How the following piped children run; given together, they replace the whole script.
  std::optional<std::uint32_t> run_ms;
  std::optional<bool> hang;
  std::optional<bool> no_output_pipe;
  std::optional<std::uint32_t> write_error;
  std::optional<std::uint32_t> read_error;
  std::optional<std::uint32_t> exit_code_error;
  // false: scripts that a native program stands in for are simulated too.
  std::optional<bool> script_programs;
};
constexpr auto json_schema(json::Type<PowerShellConfigureArgs>) {
  return json::record<PowerShellConfigureArgs>("powershell.configure",
                                     json::optional("unableToStart", &PowerShellConfigureArgs::unable_to_start),
                                     json::optional("errorCode", &PowerShellConfigureArgs::error_code),
                                     json::optional("exitCode", &PowerShellConfigureArgs::exit_code),
                                     json::optional("stdout", &PowerShellConfigureArgs::standard_output),
                                     json::optional("stderr", &PowerShellConfigureArgs::standard_error),
                                     json::optional("runMs", &PowerShellConfigureArgs::run_ms),
                                     json::optional("hang", &PowerShellConfigureArgs::hang),
                                     json::optional("noOutputPipe", &PowerShellConfigureArgs::no_output_pipe),
                                     json::optional("writeError", &PowerShellConfigureArgs::write_error),
                                     json::optional("readError", &PowerShellConfigureArgs::read_error),
                                     json::optional("exitCodeError", &PowerShellConfigureArgs::exit_code_error),
                                     json::optional("scriptPrograms", &PowerShellConfigureArgs::script_programs))
      .without_sequence_form();
}

}  // namespace

// Both lambdas capture `host` by reference, so the host must outlive the world's use of these ops.
void register_powershell_control_ops(SimWorld& world, PowerShellHost& host) {
  using Reply = SimWorld::ControlReply;
  world.register_control_op("powershell.runs", [&host](const json::Value& request) -> Reply {
    auto args = op_args<RunsArgs>("powershell.runs", request);
    if (!args) return base::fail(std::move(args).error());
    json::Array runs;
    // `runs()` returns a copy taken under the lock. Input, handle and termination members are
    // added only for piped runs.
    for (const PowerShellRun& run : PowerShellSim(host).runs()) {
      json::Array arguments;
      for (const std::string& a : run.arguments) arguments.emplace_back(a);
      json::Object o;
      o.set("program", run.program);
      o.set("arguments", std::move(arguments));
      o.set("commandLine", run.command_line);
      o.set("noWindow", run.no_window);
      o.set("started", run.started);
      if (run.piped) {
        o.set("input", run.input);
        o.set("inputClosed", run.input_closed);
        o.set("terminated", run.terminated);
        o.set("openHandles", static_cast<std::uint64_t>(run.open_handles));
      }
      runs.emplace_back(std::move(o));
    }
    // Clearing happens after the reply is built, so the reply still lists the runs it cleared.
    if (args->clear.value_or(false)) PowerShellSim(host).clear_runs();
    json::Object reply;
    reply.set("runs", std::move(runs));
    return reply;
  });
  world.register_control_op("powershell.configure", [&host](const json::Value& request) -> Reply {
    auto args = op_args<PowerShellConfigureArgs>("powershell.configure", request);
    if (!args) return base::fail(std::move(args).error());
    // Absent leaves the start failure as it is; false removes it. True installs the not-found
    // error, or with `errorCode` a generic error carrying that code; a zero code is refused.
    // `errorCode` is ignored unless `unableToStart` is true.
    if (args->unable_to_start) {
      if (*args->unable_to_start) {
        base::Error error = powershell_not_found_error();
        if (const std::optional<std::uint32_t> code = args->error_code) {
          if (*code == 0) return base::fail(std::string("powershell.configure: \"errorCode\" is a non-zero code"));
          error = base::Error{*code, "PowerShell could not be started (os error " + std::to_string(*code) + ")"};
        }
        PowerShellSim(host).set_start_failure(std::move(error));
      } else {
        PowerShellSim(host).set_start_failure(std::nullopt);
      }
    }
    // Any one of the three members replaces the whole output. Members left out become exit code 0
    // and empty text.
    if (args->exit_code || args->standard_output || args->standard_error) {
      PowerShellSim(host).set_output(PowerShellOutput{args->exit_code.value_or(0), args->standard_output.value_or(""),
                                       args->standard_error.value_or("")});
    }
    if (args->script_programs) PowerShellSim(host).set_script_programs_enabled(*args->script_programs);
    // Any script member builds a fresh script from defaults. For example, {"hang": true} after
    // {"runMs": 500} leaves a run time of 0.
    if (args->run_ms || args->hang || args->no_output_pipe || args->write_error || args->read_error ||
        args->exit_code_error) {
      PowerShellChildScript script;
      script.run_time = std::chrono::milliseconds(args->run_ms.value_or(0));
      script.hang = args->hang.value_or(false);
      script.no_output_pipe = args->no_output_pipe.value_or(false);
      script.write_error = args->write_error;
      script.read_error = args->read_error;
      script.exit_code_error = args->exit_code_error;
      PowerShellSim(host).set_child_script(std::move(script));
    }
    // Success replies with an empty object.
    return json::Object{};
  });
}

}  // namespace quelto::winport
