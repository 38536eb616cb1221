#pragma once
// The enhanced-keys start task for the running application: at launch, after a first
// install of the "remote" component, and after connect_remote fetched that component.

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::keys {

// Spawns the start task over the application state's platform and settings store; never
// waits for it. Does nothing before the state is registered.
void spawn_enhanced_keys_start_task(const AppHandle& app);

}  // namespace quelto::app::keys
