#pragma once
// An MCP client folder for tests: <scratch>/radezer_mcp_desktop_client with the stub
// interpreter copied in as mcp_mini_venv/Scripts/pythonw.exe (its image lies in the folder)
// and the two scripts; a PowerShell stand-in that carries out the client's process scripts
// on that folder. Every process the stub started is ended at teardown.

#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/integrations/mcp_bridge.h"
#include "app/integrations/mcp_client.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::app::integrations::testing {

class McpClientFolder {
 public:
  explicit McpClientFolder(const std::filesystem::path& parent)
      : dir(parent / std::string(kMcpClientFolderName)) {
    std::filesystem::create_directories(dir);
    install_interpreter(dir);
    quelto::testing::write_file(dir / "mcp_pipe.py", "# the bridge\n");
    quelto::testing::write_file(dir / "backend_server.py", "# the background service\n");
  }
  // Ends whatever still runs from the folder, also a start whose line is not written yet.
  ~McpClientFolder() {
    winport::ProcessListScript all;
    all.folder = dir;
    all.stops = true;
    all.stop_grace = std::chrono::milliseconds(0);
    (void)winport::run_process_list_script(all);
    for (const auto& [pid, script] : runs()) ::kill(pid, SIGKILL);
  }
  McpClientFolder(const McpClientFolder&) = delete;
  McpClientFolder& operator=(const McpClientFolder&) = delete;

  // Copies the stub interpreter into `client_dir`'s venv.
  static void install_interpreter(const std::filesystem::path& client_dir) {
    const std::filesystem::path scripts = client_dir / "mcp_mini_venv" / "Scripts";
    std::filesystem::create_directories(scripts);
    std::filesystem::copy_file(QUELTO_MCP_CLIENT_STUB, scripts / "pythonw.exe",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // "<pid> <script>" lines the stub wrote in its working folder, oldest first.
  std::vector<std::pair<pid_t, std::string>> runs() const { return runs_in(dir); }
  static std::vector<std::pair<pid_t, std::string>> runs_in(const std::filesystem::path& folder) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    if (!std::filesystem::exists(folder / "runs.log", ec)) return out;
    std::istringstream lines(quelto::testing::read_file(folder / "runs.log"));
    pid_t pid = 0;
    std::string script;
    while (lines >> pid >> script) out.emplace_back(pid, script);
    return out;
  }

  static bool alive(pid_t pid) {
    // A zombie has no image any more.
    std::error_code ec;
    (void)std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec;
  }

  // Registers the client's process scripts on `host` for this folder.
  void register_scripts(winport::PowerShellHost& host) const {
    for (const McpProcessScript& script : mcp_process_scripts()) {
      winport::ProcessListScript s;
      s.text = script.text;
      s.folder = dir;
      s.stops = script.stops;
      s.command_line_pattern = script.command_line_pattern;
      winport::PowerShellSim(host).set_process_script(std::move(s));
    }
  }

  std::filesystem::path dir;
};

}  // namespace quelto::app::integrations::testing
