#pragma once
// The capsule settings commands: reading and changing the capsule switch and its content
// switches, the subtitle switch alone, and saving the capsule position.

#include "app/app_state.h"
#include "app/assistant/capsule_files.h"
#include "app/commands/command_registry.h"

namespace quelto::app::commands {

// `deps` as the capsule files take them; empty members are the real ones.
void register_capsule_settings_commands(CommandRegistry& registry, const AppHandle& app,
                                        assistant::CapsuleFilesDeps deps = {});

}  // namespace quelto::app::commands
