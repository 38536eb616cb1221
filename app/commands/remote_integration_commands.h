#pragma once
// The integrations' commands served here: the location authorisation, the VOX3 helper's
// status and switch, and the VOX3 B-key presets.

#include "app/app_state.h"
#include "app/commands/command_registry.h"

namespace quelto::app::commands {

void register_remote_integration_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace quelto::app::commands
