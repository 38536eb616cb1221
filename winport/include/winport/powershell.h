#pragma once
// PowerShell, which the program starts to act on other processes (CreateProcessW of
// "powershell" with its arguments and no console window, then a wait for its exit and
// GetExitCodeProcess). Linux has none: the stand-in runs nothing. It records every start
// exactly as the program asked for it (the program, the arguments and the command line
// Windows would be given), answers with a configured exit code and output, and can be made
// unable to start.
//
// A child can also be started with pipes (CreateProcessW with STARTF_USESTDHANDLES: standard
// input and output are pipes, standard error is discarded) and driven step by step: write
// its input, close it, poll its exit code, terminate it, read its output on another thread.
// The stand-in's child reads its whole input; once the input is closed it "runs" for the
// configured time on the world's clock (or hangs until terminated), then writes the
// configured output at once and exits with the configured code.
//
// A start may also connect standard error to a pipe (spawn_with_error). A script for which
// the program's own counterpart is registered (PowerShellSim::set_script_program: a script
// file name and the name of a native program in the script's folder) is not simulated:
// "-File <folder>/<script>" starts that program by its full path, with real pipes, the
// application's environment and working folder. A registered script whose program is
// missing there ends as PowerShell ends for a missing -File argument.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "winport/process.h"
#include "winport/process_handle.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct PowerShellChildState;
}  // namespace detail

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
  // Started with pipes (PowerShellHost::spawn):
  bool piped = false;
  std::string input;          // every byte written to its standard input
  bool input_closed = false;  // its standard input was closed
  bool terminated = false;    // TerminateProcess ended it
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
  bool hang = false;                 // never exits by itself; only TerminateProcess ends it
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

// The read end of a child's standard output (hStdOutput's pipe). Move-only; destroying it
// closes the handle. May be used on another thread than the child's handle.
class ChildOutputPipe {
 public:
  ChildOutputPipe() = default;
  ChildOutputPipe(ChildOutputPipe&&) noexcept = default;
  ChildOutputPipe& operator=(ChildOutputPipe&& other) noexcept;
  ChildOutputPipe(const ChildOutputPipe&) = delete;
  ChildOutputPipe& operator=(const ChildOutputPipe&) = delete;
  ~ChildOutputPipe() { close(); }

  // ReadFile: the bytes read into `buffer`, blocking until there are some; 0 at the end
  // (the child exited and everything it wrote was read).
  Win32Result<std::size_t> read(std::span<char> buffer);
  // CloseHandle; a child writing later finds the pipe broken.
  void close();

 private:
  friend class PowerShellHost;
  std::shared_ptr<detail::PowerShellChildState> state_;
  bool error_stream_ = false;  // reads standard error instead of standard output
};

// A child started with pipes: its process and thread handles and the write end of its
// standard input. Move-only; destroying it closes every handle it still holds (the child
// itself runs on).
class PowerShellChild {
 public:
  PowerShellChild() = default;
  PowerShellChild(PowerShellChild&&) noexcept = default;
  PowerShellChild& operator=(PowerShellChild&& other) noexcept;
  PowerShellChild(const PowerShellChild&) = delete;
  PowerShellChild& operator=(const PowerShellChild&) = delete;
  ~PowerShellChild() { close(); }

  // The read end of its standard output, once; none when the start gave no output pipe.
  std::optional<ChildOutputPipe> take_output();
  // The read end of its standard error, once; none unless started by spawn_with_error.
  std::optional<ChildOutputPipe> take_error();
  // WriteFile on its standard input: the bytes written, or the Win32 error.
  Win32Result<std::size_t> write_input(std::string_view bytes);
  // CloseHandle of its standard input: the child sees the end of its input.
  void close_input();
  // GetExitCodeProcess: kStillActive (259) while it runs.
  Win32Result<std::uint32_t> exit_code() const;
  // TerminateProcess.
  Win32Result<void> terminate(std::uint32_t code);
  // WaitForSingleObject(process, INFINITE).
  WaitResult wait() const;
  // CloseHandle of every handle it still holds (process, thread, input).
  void close();

 private:
  friend class PowerShellHost;
  std::shared_ptr<detail::PowerShellChildState> state_;
  std::optional<ChildOutputPipe> output_;
  std::optional<ChildOutputPipe> error_;
};

class PowerShellHost {
 public:
  PowerShellHost() = default;
  PowerShellHost(const PowerShellHost&) = delete;
  PowerShellHost& operator=(const PowerShellHost&) = delete;

  // Starts `command` and waits for its exit: the configured output, or the start's failure
  // (the Windows condition and its text, e.g. 2 "The system cannot find the file
  // specified."). Either way the start is recorded.
  base::Result<PowerShellOutput> run(const PowerShellCommand& command);

  // Starts `command` with pipes for its standard input and output, standard error
  // discarded, without waiting. The start's failure as for run(). Timing runs on the
  // clock of `w`.
  base::Result<PowerShellChild> spawn(const PowerShellCommand& command, World& w = world());
  // As spawn(), with standard error connected to a pipe as well (PowerShellChild::take_error).
  base::Result<PowerShellChild> spawn_with_error(const PowerShellCommand& command, World& w = world());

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
  base::Result<PowerShellChild> spawn_child(const PowerShellCommand& command, World& w, bool error_pipe);
  // Adds or replaces the tool for programs ending with `suffix`; a null tool removes it.
  void set_tool(std::string suffix, ProgramTool tool);
  // The tool of `program`, or null. Called under m_.
  const ProgramTool* find_tool_locked(std::string_view program) const;

  mutable std::mutex m_;
  std::vector<std::pair<std::string, ProgramTool>> tools_;
  std::vector<PowerShellRun> runs_;
  // The piped children, by their index in runs_.
  std::vector<std::pair<std::size_t, std::shared_ptr<detail::PowerShellChildState>>> children_;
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
