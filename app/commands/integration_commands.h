#pragma once
// The commands of the integrations: computer control over MCP (the client's files, the
// bridge and the background service), the WeChat presets and send mode, the Home Assistant
// address check and the system tools.

#include <functional>

#include "app/commands/command_registry.h"
#include "app/integrations/home_assistant.h"
#include "app/integrations/mcp_bridge.h"
#include "app/integrations/mcp_client.h"
#include "app/integrations/system_tools.h"
#include "base/paths.h"

namespace quelto::app {
class AppHandle;
}

namespace quelto::app::commands {

struct IntegrationCommandDeps {
  std::function<integrations::McpBridgeEnv()> bridge;  // its client_dir is the files' folder too
  integrations::McpWriteEnv writes;
  base::EnvLookup env = base::process_env;  // the home folder's variable
  std::function<integrations::SystemToolEnv()> system_tools;
  integrations::HomeAssistantProbeOptions home_assistant;
};

// The application's: the build's client folder, the process's PowerShell, detached start,
// environment and diagnostic log.
IntegrationCommandDeps integration_command_deps(const AppHandle& app);

void register_integration_commands(CommandRegistry& registry, IntegrationCommandDeps deps);

}  // namespace quelto::app::commands
