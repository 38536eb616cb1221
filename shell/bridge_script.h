#pragma once
// The bridge: a classic script the shell serves at /__quelto/bridge.js. It defines
// window.__QUELTO__ with the front end's run-time configuration and the calls the page
// makes to the shell:
//   invoke(command, args) -> Promise   (args: a JSON value, or bytes sent raw)
//   listen(event, callback) -> Promise<unlisten function>   ("*" receives every event)
// and reports the page's load. Without the shell (a plain static server) the script is
// absent and the front end runs in its preview mode.

#include <cstdint>
#include <optional>
#include <string>

#include "shell/config.h"

namespace quelto::shell {

struct CloudBases {
  std::string account;
  std::string automation;
};

// QUELTO_CLOUD_ACCOUNT_BASE and QUELTO_CLOUD_AUTOMATION_BASE when they are https
// addresses (a value that is not is logged and ignored), else the built-in addresses.
CloudBases cloud_bases_from_environment();
CloudBases default_cloud_bases();

// `mcp_config_path`: the full path of the MCP client's mcp_config.json, carried as
// config.mcpConfigPath so the page can open or reveal the file; empty: not carried.
// The assistant bridge's port is not among them: the page never talks to the bridge itself.
std::string bridge_script_text(const CloudBases& cloud, std::optional<Theme> window_theme,
                               const std::string& mcp_config_path = {});

}  // namespace quelto::shell
