#pragma once
// The commands of the capture window: show it (creating it on first use) and hide it,
// handing the focus back to the window that was in front before.

#include "app/app_state.h"
#include "app/commands/command_registry.h"

namespace quelto::app::commands {

void register_capture_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace quelto::app::commands
