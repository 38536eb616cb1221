#pragma once
// The component commands: get_download_components (the catalogue rows with their install
// and download state) and install_download_component (the download job for one id, then
// the refreshed list). A first install of "remote" starts the enhanced-keys preparation in
// the background.

#include <functional>
#include <optional>

#include "app/commands/command_registry.h"
#include "app/components/download_job.h"

namespace quelto::app::commands {

struct ComponentCommandDeps {
  // null: the process's folders, state and installer.
  std::function<components::DownloadJobEnv()> job_env;
  // Started, not awaited, after "remote" came with this install; null: nothing to start.
  std::function<void()> start_enhanced_keys;
};

void register_component_commands(CommandRegistry& registry, ComponentCommandDeps deps = {});

}  // namespace quelto::app::commands
