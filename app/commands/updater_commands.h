#pragma once
// The updater's commands: check_app_update, install_app_update, get_app_update_preferences
// and set_app_update_preferences.

#include <functional>
#include <memory>

#include "app/commands/command_registry.h"
#include "app/updater/update_commands.h"

namespace quelto::app::commands {

struct UpdaterCommandDeps {
  std::function<std::shared_ptr<AppState>()> state;
  // The environment of one call (read afresh each time: nothing is cached between checks).
  std::function<updater::UpdateEnv()> env;
  // Ends the process after a failed start of the installer (the platform is already down).
  std::function<void()> exit_after_failure;
};

void register_updater_commands(CommandRegistry& registry, UpdaterCommandDeps deps);

}  // namespace quelto::app::commands
