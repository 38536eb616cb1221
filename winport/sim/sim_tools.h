#pragma once
// The fakes of the programs the dictation setup starts, installed in the PowerShell host's
// tool map (docs/simulation.md, "Installer and helper programs"):
//   <system folder>\WindowsPowerShell\v1.0\powershell.exe
//       -Command <query>: "installed" or "missing" from the uninstall registrations of
//                         the registry stand-in (DisplayName matching 微信输入法|WeType)
//       -File <script>:   the cable installer, exit code 0
//   <local app data>\Microsoft\WindowsApps\winget.exe
//       source export winget: the export of Microsoft's community source
//       install ...:          exit code 0, and WeType registered for the current user
//   ...\radezer\runtime\python.exe: the microphone helper, which finds the target among
//       the names once and answers {"ok":true,"selected":...,"changed":false}
// Each role can be scripted to answer otherwise (SimTools::script, op "tool.configure").

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "winport/sim/powershell_sim.h"
#include "winport/registry.h"

namespace quelto::winport {

class SimWorld;

inline constexpr const char* kPowerShellToolSuffix = "/windowspowershell/v1.0/powershell.exe";
inline constexpr const char* kWingetToolSuffix = "/microsoft/windowsapps/winget.exe";
inline constexpr const char* kVisionPythonToolSuffix = "/radezer/runtime/python.exe";

// The roles: "wetypeCheck", "cableInstaller", "wingetSource", "wingetInstall",
// "microphoneHelper".
class SimTools {
 public:
  // Installs the three fakes in `host`'s tool map, reading and writing `registry`.
  SimTools(PowerShellHost& host, Registry& registry);
  SimTools(const SimTools&) = delete;
  SimTools& operator=(const SimTools&) = delete;

  // From now on `role` answers `answer` (its start failure, output and script) instead of
  // its default behaviour; nullopt restores the default. False for an unknown role.
  bool script(const std::string& role, std::optional<ToolAnswer> answer);

 private:
  ToolAnswer answer(const std::string& role, const ToolStart& start, const std::function<ToolAnswer()>& fallback);
  ToolAnswer powershell(const ToolStart& start);
  ToolAnswer winget(const ToolStart& start);
  ToolAnswer python(const ToolStart& start);

  Registry& registry_;
  std::mutex m_;
  std::map<std::string, ToolAnswer> scripted_;
};

// The process-wide fakes on the process-wide host and registry, with their control op
// "tool.configure" {"role", "reset"?, "unableToStart"?, "errorCode"?, "exitCode"?,
// "stdout"?, "runMs"?, "hang"?, "noOutputPipe"?, "writeError"?, "readError"?,
// "exitCodeError"?}.
void register_tool_control_ops(SimWorld& world);

}  // namespace quelto::winport
