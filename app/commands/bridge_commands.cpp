/*
 * Registers the commands whose answer comes straight from data the bridge already holds: the
 * feature switches as the front end may see them, the assistant power switch, and five platform
 * snapshots. The dependencies are moved into one shared const BridgeCommandDeps that every body
 * captures, so the getters outlive registration and are called afresh on each call. One helper
 * turns each platform read into a name and body pair, and a loop registers those pairs.
 */
#include "app/commands/bridge_commands.h"

#include <string>
#include <utility>

#include "app/settings/feature_modules.h"

namespace quelto::app::commands {

// Clears the five switches on the copy taken by value and leaves every other switch as it was
// stored.
model::Modules masked_feature_modules(model::Modules m) {
  m.group_watch = false;
  m.cloud_automation = false;
  m.attendance = false;
  m.vox3 = false;
  m.window_recognition = false;
  return m;
}

void register_bridge_commands(CommandRegistry& registry, BridgeCommandDeps deps) {
  auto shared = std::make_shared<const BridgeCommandDeps>(std::move(deps));

  registry.add_call("get_feature_modules", [shared](const CommandCall&) {
    // An injected getter wins. Otherwise the process-wide state copies its switches inside
    // with_stored, and the mask is applied to that copy only, never to the stored switches.
    const model::Modules stored = shared->stored_modules
                               ? shared->stored_modules()
                               : settings::feature_module_state().with_stored([](const model::Modules& m) { return m; });
    return json_result(masked_feature_modules(stored));
  });

  registry.add_call("get_radezer_enabled", [shared](const CommandCall&) {
    // An unset getter answers false rather than failing, and the getter is called only when it is
    // set.
    return json_result(shared->assistant_power_on && shared->assistant_power_on());
  });

  // One platform operation each, its record encoded; they have no failure of their own.
  auto platform_read = [shared](std::string name, auto read) {
    // `read` is a generic lambda, so each body keeps its own read's record type for json_result.
    return std::pair<std::string, CallBody>(std::move(name), [shared, read](const CommandCall&) -> BodyResult {
      // The platform is fetched on every call, so a read made before setup answers kStateNotReady
      // and a later read succeeds.
      std::shared_ptr<PlatformBackend> platform = shared->platform ? shared->platform() : nullptr;
      if (!platform) return base::fail(std::string(kStateNotReady));
      return json_result(read(*platform));
    });
  };
  const std::pair<std::string, CallBody> reads[] = {
      platform_read("get_button_mapping_snapshot", [](PlatformBackend& p) { return p.button_mapping_snapshot(); }),
      platform_read("get_button_mappings", [](PlatformBackend& p) { return p.button_mappings(); }),
      platform_read("get_g10_keys_status", [](PlatformBackend& p) { return p.g10_helper_status(); }),
      platform_read("get_send_input_snapshot", [](PlatformBackend& p) { return p.send_input_snapshot(); }),
      platform_read("multi_remote_snapshot", [](PlatformBackend& p) { return p.remote_pool_snapshot(); }),
  };
  for (const auto& [name, body] : reads) registry.add_call(name, body);
}

}  // namespace quelto::app::commands
