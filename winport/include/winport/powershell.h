#pragma once
// PowerShell, which the program starts to act on other processes (CreateProcessW of
// "powershell" with its arguments and no console window, then a wait for its exit and
// GetExitCodeProcess). Linux has none: the stand-in runs nothing. It records every start
// exactly as the program asked for it (the program, the arguments and the command line
// Windows would be given), answers with a configured exit code and output, and can be made
// unable to start.
//
// A child can also be run with pipes (run_piped: CreateProcessW with STARTF_USESTDHANDLES,
// run to its end as run_process runs a program, with the same outcomes, output cap, deadline
// and stop request). The stand-in's child reads its whole input; once the input is closed it
// "runs" for the configured time on the run's clock (or hangs until the run ends it), then
// writes the configured output at once and exits with the configured code.
//
// A script for which the program's own counterpart is registered
// (PowerShellSim::set_script_program: a script file name and the name of a native program in
// the script's folder) is not simulated: "-File <folder>/<script>" runs that program by its
// full path through run_process, with the application's environment (and the command's extra
// entries) and working folder. A registered script whose program is missing there ends as
// PowerShell ends for a missing -File argument.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "winport/create_process.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

struct PowerShellCommand {
  std::string program = "powershell";
  std::vector<std::string> arguments;
  bool no_window = true;  // CREATE_NO_WINDOW
  // "NAME=value" entries added to the program's own environment for the child.
  std::vector<std::string> extra_environment{};
};

// One start as the program asked for it.
struct PowerShellRun {
  std::string program;
  std::vector<std::string> arguments;
  std::string command_line;  // as CreateProcessW receives it
  bool no_window = true;
  std::vector<std::string> extra_environment{};
  bool started = false;  // false when the start failed
  // Run with pipes (PowerShellHost::run_piped):
  bool piped = false;
  std::string input;          // every byte written to its standard input
  bool input_closed = false;  // its standard input was closed
  bool terminated = false;    // the run ended it (TerminateProcess) instead of waiting for its exit
  std::size_t open_handles = 0;  // process, thread and pipe handles not closed yet

  friend bool operator==(const PowerShellRun&, const PowerShellRun&) = default;
};

struct PowerShellOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;

  friend bool operator==(const PowerShellOutput&, const PowerShellOutput&) = default;
};

// How the following piped children behave (PowerShellSim::set_child_script).
struct PowerShellChildScript {
  base::Clock::Duration run_time{};  // from the close of its input to its exit
  bool hang = false;                 // never exits by itself; only the run's end ends it
  bool no_output_pipe = false;       // the start gives no output pipe
  std::optional<std::uint32_t> write_error{};      // WriteFile on its input fails with it
  std::optional<std::uint32_t> read_error{};       // ReadFile on its output fails with it
  std::optional<std::uint32_t> exit_code_error{};  // GetExitCodeProcess fails with it

  friend bool operator==(const PowerShellChildScript&, const PowerShellChildScript&) = default;
};

// The tool map: programs the stand-in knows by the end of their full path, each answering
// its starts as a fake of that program would (docs/simulation.md). A tool is asked once when
// the program is started (`at_start`, no input yet: may refuse the start, sets the pipes'
// failures) and, for a piped child, again when its input is closed (with the input: gives
// the output, exit code and run time).
struct ToolStart {
  std::string program;
  std::vector<std::string> arguments;
  std::string input;
  bool at_start = true;
};
struct ToolAnswer {
  std::optional<base::Error> start_failure{};
  PowerShellOutput output{};
  PowerShellChildScript script{};
};
using ProgramTool = std::function<ToolAnswer(const ToolStart&)>;

// Whether `program` (any letter case, "\\" or "/") ends with the path `suffix` ("/x/y.exe"
// form, lower case) at a folder boundary.
bool program_matches_tool(std::string_view program, std::string_view suffix);

// ERROR_BROKEN_PIPE, ERROR_NO_DATA: the other end of a pipe is closed.
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorNoData = 232;

class PowerShellHost {
 public:
  PowerShellHost() = default;
  PowerShellHost(const PowerShellHost&) = delete;
  PowerShellHost& operator=(const PowerShellHost&) = delete;

  // Starts `command` and waits for its exit: the configured output, or the start's failure
  // (the Windows condition and its text, e.g. 2 "The system cannot find the file
  // specified."). Either way the start is recorded.
  base::Result<PowerShellOutput> run(const PowerShellCommand& command);

  // Starts `command` with its standard streams on pipes, writes `input` and closes it, and
  // runs it to its end, the deadline or the stop request. The start is recorded as for run()
  // (with the input and whether the run ended it); a failed start answers start_failed with
  // the start's error. The limits' clock (null: the process-wide world's) times the run and
  // the simulated child's run time.
  ProcessRunResult run_piped(const PowerShellCommand& command, std::string_view input,
                             const ProcessRunLimits& limits = {});

 private:
  // What tests and the control ops see and script: through PowerShellSim
  // (winport/sim/powershell_sim.h).
  friend class PowerShellSim;
  std::vector<PowerShellRun> runs() const;
  void clear_runs();
  void set_start_failure(std::optional<base::Error> error);
  void set_output(PowerShellOutput output);
  void set_child_script(PowerShellChildScript script);
  void set_script_program(std::string script, std::string program);
  void set_script_programs_enabled(bool enabled);
  // Adds or replaces the tool for programs ending with `suffix`; a null tool removes it.
  void set_tool(std::string suffix, ProgramTool tool);
  // The tool of `program`, or null. Called under m_.
  const ProgramTool* find_tool_locked(std::string_view program) const;
  // The record of a start of `command`, before its outcome is known.
  static PowerShellRun record_of(const PowerShellCommand& command);

  mutable std::mutex m_;
  std::vector<std::pair<std::string, ProgramTool>> tools_;
  std::vector<PowerShellRun> runs_;
  std::uint64_t generation_ = 0;  // counts clear_runs(), so a run under way finds its record
  std::optional<base::Error> start_failure_;
  PowerShellOutput output_;
  PowerShellChildScript child_script_;
  // Script file name -> the program that stands in for it, found beside the script.
  std::vector<std::pair<std::string, std::string>> script_programs_;
  bool script_programs_enabled_ = true;  // false: every start is simulated
};

// The process-wide host (never destroyed).
PowerShellHost& powershell();

// The failure of a start when PowerShell cannot be found: ERROR_FILE_NOT_FOUND.
base::Error powershell_not_found_error();

// The command line CreateProcessW gets for `program` and `arguments`: the program always in
// double quotes, each argument quoted when it is empty or holds a space or tab, a double
// quote inside written \" and the backslashes before one (or before the closing quote)
// doubled, so that CommandLineToArgvW gives the arguments back unchanged.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);


}  // namespace quelto::winport
