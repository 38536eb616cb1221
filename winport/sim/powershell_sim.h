#pragma once
// The PowerShell stand-in from outside the program: what was started, and what the
// following starts do.
//
// It runs nothing. It records every start exactly as the program asked for it (the program,
// the arguments and the command line Windows would be given), answers with a configured exit
// code and output, and can be made unable to start. A piped child reads its whole input;
// once the input is closed it "runs" for the configured time on the run's clock (or hangs
// until the run ends it), then writes the configured output at once and exits with the
// configured code.
//
// A script for which the program's own counterpart is registered (set_script_program: a
// script file name and the name of a native program in the script's folder) is not
// simulated: "-File <folder>/<script>" runs that program by its full path through
// run_process, with the application's environment (and the command's extra entries) and
// working folder. A registered script whose program is missing there ends as PowerShell ends
// for a missing -File argument.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "winport/powershell.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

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

// How the following piped children behave (PowerShellSim::set_child_script).
struct PowerShellChildScript {
  base::Clock::Duration run_time{};  // from the close of its input to its exit
  bool hang = false;                 // never exits by itself; only the run's end ends it
  bool no_output_pipe = false;       // the start gives no output pipe
  std::optional<std::uint32_t> write_error{};      // WriteFile on its input fails with it
  std::optional<std::uint32_t> read_error{};       // ReadFile on its output fails with it
  std::optional<std::uint32_t> exit_code_error{};  // GetExitCodeProcess fails with it
  std::optional<int> signal{};  // ended from elsewhere by this signal once its run time has passed

  friend bool operator==(const PowerShellChildScript&, const PowerShellChildScript&) = default;
};

// A script the stand-in carries out on this machine's processes instead of simulating it,
// recognised by its exact text after "-Command": it counts, or ends, the processes of this
// user whose image is python.exe or pythonw.exe (any letter case) and whose canonical image
// path lies inside `folder` (a path prefix at a folder boundary, never a part of a name),
// and, when `command_line_pattern` is not empty, whose command line holds that text
// (without regard to case). A count answers the number and a line break on standard
// output; a stop asks each process to end (SIGTERM) and forces it (SIGKILL) when it is still
// there after `stop_grace`, as Stop-Process -Force would. Both exit with code 0.
struct ProcessListScript {
  std::string text;
  std::filesystem::path folder;
  bool stops = false;
  std::string command_line_pattern;
  std::chrono::milliseconds stop_grace{2000};
};

// What such a script does, on its own (the stand-in's runs call it): the exit code 0 and
// the output.
PowerShellOutput run_process_list_script(const ProcessListScript& script);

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

// ERROR_BROKEN_PIPE, ERROR_NO_DATA: the other end of a pipe is closed (what a scripted child's
// pipes fail with).
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorNoData = 232;

// The failure of a start when PowerShell cannot be found: ERROR_FILE_NOT_FOUND.
base::Error powershell_not_found_error();

class PowerShellSim {
 public:
  explicit PowerShellSim(PowerShellHost& host) : host_(host) {}

  // Every start so far, oldest first.
  std::vector<PowerShellRun> runs() const;
  void clear_runs();
  // Makes every following start fail with `error`; nullopt lets them start again.
  void set_start_failure(std::optional<base::Error> error);
  // What the following runs answer (default: exit code 0, no output).
  void set_output(PowerShellOutput output);
  // How the following piped children run (default: they exit as soon as their input is
  // closed, with every call succeeding).
  void set_child_script(PowerShellChildScript script);
  // Starts with "-File <folder>/<script>" run the native `program` of that folder instead
  // of a simulated child (a later registration of the same script replaces the earlier).
  void set_script_program(std::string script, std::string program);
  // false: registered scripts are simulated like any other start (their configured output).
  void set_script_programs_enabled(bool enabled);
  // The tool map: starts of programs whose path ends with `suffix` ("/microsoft/windowsapps/
  // winget.exe") are answered by `tool`; a null tool removes the entry.
  void set_tool(std::string suffix, ProgramTool tool);
  // Registers a process-list script (a later one of the same text replaces the earlier).
  void set_process_script(ProcessListScript script);

 private:
  PowerShellHost::State& state() const { return *host_.state_; }

  PowerShellHost& host_;
};

}  // namespace quelto::winport
