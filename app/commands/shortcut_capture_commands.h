#pragma once
// The mapping editor's shortcut recording: start_shortcut_capture and
// stop_shortcut_capture switch the keyboard hook's capture mode.

#include "app/app_state.h"
#include "app/commands/command_registry.h"

namespace quelto::app::commands {

void register_shortcut_capture_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace quelto::app::commands
