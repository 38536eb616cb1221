#pragma once
// apply_radezer_patch: the assistant source update run for one signed package, on the
// blocking pool; its text is the result when the run ended normally, else the error.

#include <functional>
#include <string>

#include "app/commands/command_registry.h"
#include "app/components/assistant_source_update.h"

namespace quelto::app::commands {

// `deps` of the run; its default: the process's (default_source_update_deps).
void register_source_update_commands(CommandRegistry& registry, components::SourceUpdateDeps deps);

}  // namespace quelto::app::commands
