#pragma once
// The assistant page's configuration and lifecycle commands: get_radezer_config,
// set_radezer_config, start_radezer, restart_radezer and set_radezer_enabled. Each runs its
// bridge exchange, stop or start on the blocking pool.

#include "app/app_state.h"
#include "app/assistant/radezer_config.h"
#include "app/assistant/radezer_lifecycle.h"
#include "app/commands/command_registry.h"

namespace quelto::app::commands {

struct RadezerCommandDeps {
  assistant::ConfigDeps config;
  assistant::LifecycleDeps lifecycle;
};

void register_radezer_commands(CommandRegistry& registry, RadezerCommandDeps deps);

// The process's: the managed child and the real bridge, the feature-module switch, the
// capsule file sync of `app`, the application's clock and log.
RadezerCommandDeps app_radezer_command_deps(const AppHandle& app, std::function<void(std::string)> log);

}  // namespace quelto::app::commands
