#pragma once
// What the PowerShell stand-in keeps (PowerShellHost::State): shared by its two sources,
// the plain runs and the piped children.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winport/sim/powershell_sim.h"

namespace quelto::winport {

struct PowerShellHost::State {
  // The tool of `program`, or null. Called under m.
  const ProgramTool* find_tool_locked(std::string_view program) const;

  mutable std::mutex m;
  std::vector<std::pair<std::string, ProgramTool>> tools;
  std::vector<PowerShellRun> runs;
  std::uint64_t generation = 0;  // counts clear_runs(), so a run under way finds its record
  std::optional<base::Error> start_failure;
  PowerShellOutput output;
  PowerShellChildScript child_script;
  // Script file name -> the program that stands in for it, found beside the script.
  std::vector<std::pair<std::string, std::string>> script_programs;
  bool script_programs_enabled = true;  // false: every start is simulated
  std::vector<ProcessListScript> process_scripts;

  // The process-list script a start of `command` runs, if any. Called under m.
  std::optional<ProcessListScript> process_script_locked(const PowerShellCommand& command) const;
};

// The record of a start of `command`, before its outcome is known.
PowerShellRun powershell_run_record(const PowerShellCommand& command);

}  // namespace quelto::winport
