#pragma once
// The application-list commands: the preset applications with whether each is installed,
// and the applications the shell lists as installed. Both are blocking commands: a scan of
// the shell's Apps folder can take up to about 15 s, so they run on the blocking pool and
// never on the command thread.

#include <functional>
#include <memory>

#include "app/commands/command_registry.h"
#include "app/platform/platform_backend.h"

namespace quelto::app::commands {

struct AppsCommandDeps {
  // The application state's platform (null before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
};

void register_apps_commands(CommandRegistry& registry, AppsCommandDeps deps);

}  // namespace quelto::app::commands
