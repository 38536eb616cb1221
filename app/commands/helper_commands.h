#pragma once
// The elevated key helpers' switches: set_enhanced_keys_enabled, get_enhanced_keys_status
// and set_g10_keys_enabled (get_g10_keys_status is the platform read of the bridge).

#include <functional>
#include <memory>
#include <optional>

#include "app/commands/command_registry.h"
#include "app/keys/enhanced_keys_switch.h"
#include "app/keys/g10_takeover.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"

namespace quelto::app::commands {

struct HelperCommandDeps {
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  // The component and profile steps; empty members take the application's own.
  keys::EnhancedKeysDeps enhanced;
  keys::G10TakeoverDeps g10;
};

void register_helper_commands(CommandRegistry& registry, HelperCommandDeps deps);

}  // namespace quelto::app::commands
