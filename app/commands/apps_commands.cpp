/*
 * Registers the two application-list commands over one shared copy of the deps. Each body resolves
 * the platform at call time and fails with kStateNotReady while it is null, including when no
 * platform getter was given. A failed registered-app scan returns the platform's error text
 * unchanged.
 */
#include "app/commands/apps_commands.h"

#include <string>
#include <utility>

#include "app/commands/command_call.h"
#include "base/json/record.h"

namespace quelto::app::commands {

void register_apps_commands(CommandRegistry& registry, AppsCommandDeps deps) {
  auto shared = std::make_shared<AppsCommandDeps>(std::move(deps));
  registry.add_call("list_preset_apps", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform ? shared->platform() : nullptr;
    if (!platform) return base::fail(std::string(kStateNotReady));
    return json_result(platform->preset_apps());
  });
  registry.add_call("scan_registered_apps", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform ? shared->platform() : nullptr;
    if (!platform) return base::fail(std::string(kStateNotReady));
    auto apps = platform->registered_apps();
    if (!apps) return base::fail(std::move(apps).error());
    return json_result(*apps);
  });
}

}  // namespace quelto::app::commands
