#pragma once
// Before the enhanced-keys helper starts: the Xiaomi remote's current scene gets bindings
// for back and the volume keys when it has none (stored through a commit), and that
// scene's set goes to the mapping engine.

#include <string>

#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/button_mappings.h"

namespace quelto::app::profiles {

// Adds, for back, volume_up and volume_down in this order, each missing entry: single a
// one-key shortcut (escape, volume_up, volume_down), double and long disabled. Existing
// entries stay. True when something was added.
bool ensure_default_key_bindings(model::ButtonMappings& mappings);

// rc003 when one is connected, else rc001: its current scene, completed as above and
// committed when something was added, handed to that model's engine.
base::Expected<void, std::string> prepare_enhanced_key_bindings(PlatformBackend& platform,
                                                                const settings::SettingsStore& store);

}  // namespace quelto::app::profiles
