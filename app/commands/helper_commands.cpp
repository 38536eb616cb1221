/*
 * Registers the enhanced-keys status command and the two key-helper switches. Each handler first
 * requires a ready platform, and the setters also require the settings store; the first one
 * missing ends the call with its failure text. The setters copy the stored dependency template on
 * each call and fill in the current platform and store before invoking the keys module, so the
 * shared template is never modified.
 */
#include "app/commands/helper_commands.h"

#include <string>
#include <utility>

#include "app/components/download_job.h"

namespace quelto::app::commands {

void register_helper_commands(CommandRegistry& registry, HelperCommandDeps deps) {
  auto shared = std::make_shared<const HelperCommandDeps>(std::move(deps));

  registry.add_call("get_enhanced_keys_status", [shared](const CommandCall&) -> BodyResult {
    auto platform = require_ready(shared->platform);
    if (!platform) return base::fail(std::move(platform).error());
    // Both dereferences: the first unwraps the Expected, the second the shared pointer.
    return json_result(keys::get_enhanced_keys_status(**platform));
  });

  // Both run on the blocking pool: the download and the elevation prompt take their time.
  registry.add_typed<bool>("set_enhanced_keys_enabled", [shared](const CommandCall&, bool enabled) -> BodyResult {
    auto platform = require_ready(shared->platform);
    if (!platform) return base::fail(std::move(platform).error());
    auto store = require_ready(shared->settings_store);
    if (!store) return base::fail(std::move(store).error());
    // A per-call copy, so concurrent calls never write to the shared template.
    keys::EnhancedKeysDeps deps = shared->enhanced;
    deps.platform = *platform;
    deps.store = *store;
    auto status = keys::set_enhanced_keys_enabled(enabled, std::move(deps));
    if (!status) return base::fail(std::move(status).error());
    return json_result(*status);
  });

  registry.add_typed<bool>("set_g10_keys_enabled", [shared](const CommandCall&, bool enabled) -> BodyResult {
    auto platform = require_ready(shared->platform);
    if (!platform) return base::fail(std::move(platform).error());
    auto store = require_ready(shared->settings_store);
    if (!store) return base::fail(std::move(store).error());
    // Only enabling downloads the "remote" component first, through the injected job when set or
    // the application's own. A download failure returns before the takeover switch is touched.
    // Disabling goes straight to the switch.
    if (enabled) {
      auto job = shared->enhanced.run_component_job ? shared->enhanced.run_component_job("remote")
                                                    : components::run_component_download_job("remote");
      if (!job) return base::fail(std::move(job).error());
    }
    keys::G10TakeoverDeps deps = shared->g10;
    deps.platform = *platform;
    deps.store = *store;
    auto status = keys::apply_g10_takeover_switch(enabled, std::move(deps));
    if (!status) return base::fail(std::move(status).error());
    return json_result(*status);
  });
}

}  // namespace quelto::app::commands
