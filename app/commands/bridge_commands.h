#pragma once
// The commands whose whole body belongs to the bridge: the feature switches as the front
// end may see them, and the reads that are one platform operation each.

#include <functional>
#include <memory>

#include "app/commands/command_registry.h"
#include "app/model/app_settings.h"
#include "app/platform/platform_backend.h"

namespace quelto::app::commands {

struct BridgeCommandDeps {
  // The application state's platform (null before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  // The stored feature switches, copied under their lock; null: the process-wide ones.
  std::function<Modules()> stored_modules;
};

void register_bridge_commands(CommandRegistry& registry, BridgeCommandDeps deps);

// The switches as `get_feature_modules` answers them: the five this build does not offer
// (group_watch, cloud_automation, attendance, vox3, window_recognition) always off.
Modules masked_feature_modules(Modules stored);

}  // namespace quelto::app::commands
