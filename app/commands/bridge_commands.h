#pragma once
// The commands whose whole body belongs to the bridge: the feature switches as the front
// end may see them, and the reads that are one platform operation each.

#include <functional>
#include <memory>

#include "app/commands/command_registry.h"
#include "app/platform/platform_backend.h"
#include "quelto-model/app_settings.h"

namespace quelto::app::commands {

struct BridgeCommandDeps {
  // The application state's platform (null before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  // The stored feature switches, copied under their lock; null: the process-wide ones.
  std::function<model::Modules()> stored_modules;
  // The assistant's power switch (`get_radezer_enabled`); null: off.
  std::function<bool()> assistant_power_on;
};

void register_bridge_commands(CommandRegistry& registry, BridgeCommandDeps deps);

// The switches as `get_feature_modules` answers them: the five this build does not offer
// (group_watch, cloud_automation, attendance, vox3, window_recognition) always off.
model::Modules masked_feature_modules(model::Modules stored);

}  // namespace quelto::app::commands
