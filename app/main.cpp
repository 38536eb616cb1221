// Process entry: the Windows-like environment and the simulated world first, then the
// application (or one of its helper modes). The only place outside the simulation and the
// tests that builds and drives the simulated world.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/integrations/mcp_bridge.h"
#include "app/integrations/mcp_client.h"
#include "app/output.h"
#include "app/startup.h"
#include "winport/powershell.h"
#include "winport/process.h"
#include "winport/session_end.h"
#include "winport/shell.h"
#include "winport/sim/powershell_sim.h"
#include "winport/sim/sim_world.h"

int main(int argc, char** argv) {
  // Before anything else, so every thread started from here on inherits it: a request to
  // end the session that comes while the program starts waits for the session-end watch
  // instead of ending the program half-started, without its exit lines.
  quelto::winport::hold_session_end_signals();
  namespace app = quelto::app;
  quelto::winport::prepare_windows_environment();
  auto world = quelto::winport::start_world();
  if (!world) {
    app::write_stderr_line(world.error());
    return app::kExitFatal;
  }
  // The component installer script runs as the program that ships beside the executable.
  quelto::winport::PowerShellSim(quelto::winport::powershell())
      .set_script_program("install-component.ps1", "quelto-component-installer");
  // The MCP client's process scripts act on this user's processes in the client folder.
  for (const auto& script : app::integrations::mcp_process_scripts()) {
    quelto::winport::ProcessListScript sim_script;
    sim_script.text = script.text;
    sim_script.folder = app::integrations::mcp_client_dir();
    sim_script.stops = script.stops;
    sim_script.command_line_pattern = script.command_line_pattern;
    quelto::winport::PowerShellSim(quelto::winport::powershell()).set_process_script(std::move(sim_script));
  }
  app::AppEnv env = app::AppEnv::process_default();
  env.control_ops = [sim = *world](std::string op, quelto::shell::ControlOp handler) {
    sim->register_control_op(std::move(op), std::move(handler));
  };
  env.serve_control = [sim = *world] { return quelto::winport::serve_control_from_environment(*sim); };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = app::app_main(args, std::make_shared<const app::AppEnv>(std::move(env)));
  // No socket of ours stays behind (the control socket, the named events' sockets), as
  // Windows drops such objects with the process.
  (*world)->stop_control();
  quelto::winport::remove_own_event_sockets();
  // The process ends here as the shell ends it: at once, without tearing down objects that
  // detached workers may still be using.
  std::fflush(nullptr);
  std::_Exit(status);
}
