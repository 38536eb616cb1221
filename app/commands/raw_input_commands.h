#pragma once
// The raw-input listener's commands: get_raw_input_snapshot, start_raw_input and
// stop_raw_input. Each runs its platform operation on the blocking pool (a start or stop may
// wait seconds for the listener thread) and answers the listener's status.

#include <functional>
#include <memory>

#include "app/commands/command_registry.h"
#include "app/platform/platform_backend.h"

namespace quelto::app::commands {

struct RawInputCommandDeps {
  // The application state's platform (empty before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
};

void register_raw_input_commands(CommandRegistry& registry, RawInputCommandDeps deps);

}  // namespace quelto::app::commands
