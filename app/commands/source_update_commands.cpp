/*
 * Registers apply_radezer_patch, which runs the assistant source update for its string envelope
 * argument using deps moved into one shared const copy. The run's message is replied either way.
 * It goes out as JSON text when the run ended normally, and as the failure otherwise.
 */
#include "app/commands/source_update_commands.h"

#include <memory>
#include <utility>

namespace quelto::app::commands {

void register_source_update_commands(CommandRegistry& registry, components::SourceUpdateDeps deps) {
  auto shared = std::make_shared<const components::SourceUpdateDeps>(std::move(deps));
  registry.add_typed<std::string>("apply_radezer_patch",
                                  [shared](const CommandCall&, std::string envelope) -> BodyResult {
                                    auto outcome = components::run_assistant_source_update(envelope, *shared);
                                    if (!outcome.normal) return base::fail(std::move(outcome.message));
                                    return json_result(outcome.message);
                                  });
}

}  // namespace quelto::app::commands
