/*
 * Registers the three raw-input commands over a platform getter. Each body looks up the platform
 * when it runs, fails with kStateNotReady when there is none, and answers the listener's snapshot
 * or its start or stop status as JSON.
 */
#include "app/commands/raw_input_commands.h"

#include <string>
#include <utility>

namespace quelto::app::commands {

void register_raw_input_commands(CommandRegistry& registry, RawInputCommandDeps deps) {
  // Moved into one shared, const holder that every command lambda reaches through platform_of.
  auto shared = std::make_shared<const RawInputCommandDeps>(std::move(deps));
  auto platform_of = [shared]() -> base::Expected<std::shared_ptr<PlatformBackend>, std::string> {
    // A missing getter and a null platform both count as not ready.
    std::shared_ptr<PlatformBackend> p = shared->platform ? shared->platform() : nullptr;
    if (!p) return base::fail(std::string(kStateNotReady));
    return p;
  };

  // The register runs these bodies on the blocking pool and words their task failures.
  registry.add_call("get_raw_input_snapshot", [platform_of](const CommandCall&) -> BodyResult {
    auto platform = platform_of();
    if (!platform) return base::fail(std::move(platform).error());
    return json_result((*platform)->raw_input_snapshot());
  });
  registry.add_call("start_raw_input", [platform_of](const CommandCall&) -> BodyResult {
    auto platform = platform_of();
    if (!platform) return base::fail(std::move(platform).error());
    auto status = (*platform)->user_start_raw_input();
    // A start or stop error is passed on as its display text.
    if (!status) return base::fail(status.error().display_text());
    return json_result(*status);
  });
  registry.add_call("stop_raw_input", [platform_of](const CommandCall&) -> BodyResult {
    auto platform = platform_of();
    if (!platform) return base::fail(std::move(platform).error());
    auto status = (*platform)->user_stop_raw_input();
    if (!status) return base::fail(status.error().display_text());
    return json_result(*status);
  });
}

}  // namespace quelto::app::commands
