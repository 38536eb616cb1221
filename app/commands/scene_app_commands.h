#pragma once
// The scene application commands: scan_scene_apps (every application the discovery finds)
// and resolve_scene_app (the one program behind a picked file). Both run the discovery on
// the blocking pool; its message is the reply unchanged, and a failed blocking task answers
// the register's task-failure text.

#include "app/commands/command_registry.h"
#include "app/settings/file_dialogs.h"

namespace quelto::app::commands {

struct SceneAppCommandDeps {
  // null: the platform's discovery.
  settings::SceneAppDiscovery* discovery = nullptr;
};

void register_scene_app_commands(CommandRegistry& registry, SceneAppCommandDeps deps = {});

}  // namespace quelto::app::commands
