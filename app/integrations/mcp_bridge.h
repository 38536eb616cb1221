#pragma once
// The MCP bridge (mcp_pipe.py) and the client's background service (backend_server.py):
// started detached with the client's interpreter, counted and stopped through PowerShell's
// process list. Nothing of these processes is kept here; each question asks the list again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/assistant/powershell_run.h"
#include "app/output.h"
#include "base/clock.h"
#include "base/result.h"
#include "winport/create_process.h"

namespace quelto::app::integrations {

// Counts the client's bridge processes.
inline constexpr std::string_view kCountBridgeScript =
    "@(Get-CimInstance Win32_Process -Filter \"Name='pythonw.exe' or Name='python.exe'\" | Where-Object { "
    "$_.ExecutablePath -like '*radezer_mcp_desktop_client*' -and $_.CommandLine -match 'mcp_pipe[.]py' }).Count";
// What each script may take on a slow machine (kStopComputerControlLimit: the other one) (the process list is read through CIM, whose
// first query can take many seconds); a run past it is a failure.
inline constexpr std::chrono::seconds kCountBridgeLimit{45};
inline constexpr std::chrono::seconds kStopBridgeLimit{60};
// Ends the client's bridge processes.
inline constexpr std::string_view kStopBridgeScript =
    "Get-CimInstance Win32_Process -Filter \"Name='pythonw.exe' or Name='python.exe'\" | Where-Object { "
    "$_.ExecutablePath -like '*radezer_mcp_desktop_client*' -and $_.CommandLine -match 'mcp_pipe[.]py' } | "
    "ForEach-Object { Stop-Process -Id $_.ProcessId -Force }";
// Ending every process of the client is kStopComputerControlScript (feature_module_change.h):
// the module change runs the same script.

// What the scripts do, for whatever stands in for PowerShell's process list: count or end
// the interpreter processes (python.exe, pythonw.exe) whose image lies in the client
// folder, only those whose command line holds `command_line_pattern` when it is not empty.
struct McpProcessScript {
  std::string_view text;
  bool stops = false;
  std::string_view command_line_pattern;  // matched without regard to case
};
// The three scripts.
std::vector<McpProcessScript> mcp_process_scripts();

// Serialises bridge starts without being held across a child run: a start decides under
// it, counts the bridges without it, and launches under it only when no other start has
// launched one meanwhile. A start that ends abnormally marks it broken for the rest of the
// process.
struct BridgeStartLock {
  std::mutex mutex;
  std::atomic<bool> broken{false};
  std::uint64_t launches = 0;  // bridges launched so far; under `mutex`
};
BridgeStartLock& bridge_start_lock();

struct McpBridgeEnv {
  std::filesystem::path client_dir;
  // The `mcp` switch as stored now.
  std::function<bool()> mcp_on;
  // run_powershell_command, with the script's limit.
  std::function<base::Expected<assistant::PowerShellRun, std::string>(std::string_view script,
                                                                      base::Clock::Duration limit)>
      run_script;
  // The detached start (create_detached_process).
  std::function<winport::Win32Result<std::uint32_t>(const winport::DetachedProcessRequest&)> launch;
  base::Clock* clock = nullptr;  // the pause before the service's start; null: the default clock
  LogSink log;
  BridgeStartLock* lock = nullptr;  // null: the process-wide one
};

// This process's: the build's client folder, the stored switches, PowerShell, the
// detached start and the diagnostic log.
McpBridgeEnv process_mcp_bridge_env(LogSink log);

// "started" or "already_running", or the message.
base::Expected<std::string, std::string> start_mcp_bridge(const McpBridgeEnv& env);
// At start-up and when computer control is switched on: starts the bridge when the switch
// and an address allow it, and writes one line about it. Never fails.
void restore_mcp_bridge(const McpBridgeEnv& env);
// "stopped", or the message.
base::Expected<std::string, std::string> stop_mcp_bridge(const McpBridgeEnv& env);
// Ends every process of the client, waits 1.2 s and starts the background service:
// "restarted", or the message.
base::Expected<std::string, std::string> restart_mcp_client(const McpBridgeEnv& env);

// The start form of both scripts: the interpreter with the script's name alone, in the
// client folder, without a window and in a process group of its own.
winport::DetachedProcessRequest mcp_client_launch(const std::filesystem::path& client_dir, std::string_view script);

}  // namespace quelto::app::integrations
