#pragma once
// PowerShell, which the program starts to act on other processes (CreateProcessW of
// "powershell" with its arguments and no console window). Every child runs with pipes
// (CreateProcessW with STARTF_USESTDHANDLES), to its end as run_process runs a program, with
// the same outcomes, output cap, deadline and stop request: none waits without a deadline.
//
// Linux has none: the host here is the simulation's stand-in, which records every start and
// answers as it is told (winport/sim/powershell_sim.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winport/create_process.h"

namespace quelto::winport {

struct PowerShellCommand {
  std::string program = "powershell";
  std::vector<std::string> arguments;
  bool no_window = true;  // CREATE_NO_WINDOW
  // "NAME=value" entries added to the program's own environment for the child.
  std::vector<std::string> extra_environment{};
};

struct PowerShellOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;

  friend bool operator==(const PowerShellOutput&, const PowerShellOutput&) = default;
};

class PowerShellHost {
 public:
  PowerShellHost();
  ~PowerShellHost();
  PowerShellHost(const PowerShellHost&) = delete;
  PowerShellHost& operator=(const PowerShellHost&) = delete;

  // Starts `command` with nothing on its standard input and runs it as run_piped does: to
  // its end, the deadline (none: kDefaultRunLimit) or the stop request. A failed start
  // answers start_failed with the Windows condition and its text (e.g. 2 "The system
  // cannot find the file specified.").
  ProcessRunResult run(const PowerShellCommand& command, const ProcessRunLimits& limits = {});

  // Starts `command` with its standard streams on pipes, writes `input` and closes it, and
  // runs it to its end, the deadline or the stop request; a failed start answers
  // start_failed with the start's error. The limits' clock (null: the process-wide world's)
  // times the run.
  ProcessRunResult run_piped(const PowerShellCommand& command, std::string_view input,
                             const ProcessRunLimits& limits = {});

 private:
  // What stands in for PowerShell: the simulation's records and script, seen and set
  // through PowerShellSim.
  friend class PowerShellSim;
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide host (never destroyed).
PowerShellHost& powershell();

}  // namespace quelto::winport
