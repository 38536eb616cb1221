#pragma once
// PowerShell, which the program starts to act on other processes (CreateProcessW of
// "powershell" with its arguments and no console window, then a wait for its exit and
// GetExitCodeProcess). Linux has none: the stand-in runs nothing. It records every start
// exactly as the program asked for it (the program, the arguments and the command line
// Windows would be given), answers with a configured exit code and output, and can be made
// unable to start.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelto::winport {

class World;

struct PowerShellCommand {
  std::string program = "powershell";
  std::vector<std::string> arguments;
  bool no_window = true;  // CREATE_NO_WINDOW
};

// One start as the program asked for it.
struct PowerShellRun {
  std::string program;
  std::vector<std::string> arguments;
  std::string command_line;  // as CreateProcessW receives it
  bool no_window = true;
  bool started = false;  // false when the start failed

  friend bool operator==(const PowerShellRun&, const PowerShellRun&) = default;
};

struct PowerShellOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;

  friend bool operator==(const PowerShellOutput&, const PowerShellOutput&) = default;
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

 private:
  // What tests and the control ops see and script: through PowerShellSim
  // (winport/sim/powershell_sim.h).
  friend class PowerShellSim;
  std::vector<PowerShellRun> runs() const;
  void clear_runs();
  void set_start_failure(std::optional<base::Error> error);
  void set_output(PowerShellOutput output);

  mutable std::mutex m_;
  std::vector<PowerShellRun> runs_;
  std::optional<base::Error> start_failure_;
  PowerShellOutput output_;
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
