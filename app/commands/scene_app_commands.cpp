/*
 * Registers the scene-application commands over one discovery chosen at registration: the one
 * injected through deps, or else the platform's. scan_scene_apps sends the discovery a request
 * object whose mode is scan and encodes the list it finds. resolve_scene_app resolves one picked
 * app against the same discovery and replies with the target as JSON.
 */
#include "app/commands/scene_app_commands.h"

#include <string>
#include <utility>

#include "base/json/value.h"
#include "quelto-model/button_mappings.h"
#include "quelto-windows/input/scene_apps.h"

namespace quelto::app::commands {

void register_scene_app_commands(CommandRegistry& registry, SceneAppCommandDeps deps) {
  // Both bodies capture this raw pointer, so an injected discovery must outlive the registry.
  settings::SceneAppDiscovery* discovery =
      deps.discovery != nullptr ? deps.discovery : &settings::platform_scene_app_discovery();

  registry.add_call("scan_scene_apps", [discovery](const CommandCall&) -> BodyResult {
    base::json::Object request;
    request.set("mode", "scan");
    auto apps = discovery->discover(base::json::Value(std::move(request)));
    if (!apps) return base::fail(std::move(apps).error());
    return windows::encode_scene_apps_json(std::move(*apps));
  });

  registry.add_typed<model::CustomAppPick>(
      "resolve_scene_app", [discovery](const CommandCall&, model::CustomAppPick app) -> BodyResult {
        auto resolved = settings::resolve_scene_app_target(app, *discovery);
        if (!resolved) return base::fail(std::move(resolved).error());
        return json_result(*resolved);
      });
}

}  // namespace quelto::app::commands
