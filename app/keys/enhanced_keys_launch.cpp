/*
 * Spawns the enhanced-keys start task with the registered application state's platform and
 * settings store, returning at once while the state or its platform is absent.
 */
#include "app/keys/enhanced_keys_launch.h"

#include "app/app_state.h"
#include "app/keys/enhanced_keys_switch.h"

namespace quelto::app::keys {

void spawn_enhanced_keys_start_task(const AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state || !state->platform) return;
  EnhancedKeysDeps deps;
  deps.platform = state->platform;
  deps.store = state->settings;
  spawn_enhanced_keys_start_task(std::move(deps));
}

}  // namespace quelto::app::keys
