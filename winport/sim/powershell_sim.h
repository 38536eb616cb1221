#pragma once
// The PowerShell stand-in from outside the program: what was started, and what the
// following starts do.

#include <optional>
#include <vector>

#include "winport/powershell.h"

namespace quelto::winport {

class PowerShellSim {
 public:
  explicit PowerShellSim(PowerShellHost& host) : host_(host) {}

  // Every start so far, oldest first.
  std::vector<PowerShellRun> runs() const { return host_.runs(); }
  void clear_runs() { host_.clear_runs(); }
  // Makes every following start fail with `error`; nullopt lets them start again.
  void set_start_failure(std::optional<base::Error> error) { host_.set_start_failure(std::move(error)); }
  // What the following runs answer (default: exit code 0, no output).
  void set_output(PowerShellOutput output) { host_.set_output(std::move(output)); }
  // How the following piped children run (default: they exit as soon as their input is
  // closed, with every call succeeding).
  void set_child_script(PowerShellChildScript script) { host_.set_child_script(std::move(script)); }
  // Starts with "-File <folder>/<script>" run the native `program` of that folder instead
  // of a simulated child (a later registration of the same script replaces the earlier).
  void set_script_program(std::string script, std::string program) {
    host_.set_script_program(std::move(script), std::move(program));
  }
  // false: registered scripts are simulated like any other start (their configured output).
  void set_script_programs_enabled(bool enabled) { host_.set_script_programs_enabled(enabled); }
  // The tool map: starts of programs whose path ends with `suffix` ("/microsoft/windowsapps/
  // winget.exe") are answered by `tool`; a null tool removes the entry.
  void set_tool(std::string suffix, ProgramTool tool) { host_.set_tool(std::move(suffix), std::move(tool)); }

 private:
  PowerShellHost& host_;
};

}  // namespace quelto::winport
