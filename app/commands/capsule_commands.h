#pragma once
// The commands the capsule window calls at run time: its status, collapsing and expanding
// it, and opening the capsule settings in the main window.

#include "app/app_state.h"
#include "app/assistant/capsule_window.h"
#include "app/commands/command_registry.h"

namespace quelto::app::commands {

// `sources` as the assistant runtime gives them; unset members answer "nothing there".
void register_capsule_commands(CommandRegistry& registry, const AppHandle& app, assistant::CapsuleSources sources);

// This build's sources: the feature module and power switch, the installed component "ai",
// the bridge's /status as whatever answers on its port, and the published key scene.
assistant::CapsuleSources capsule_sources(const AppHandle& app);

}  // namespace quelto::app::commands
