#pragma once
// The remote-connection commands: scan_paired_remotes, get_connection_snapshot,
// set_multi_remote_enabled, disconnect_remote_device and disconnect_remote. Each runs its
// platform and settings work on the blocking pool; a platform failure is replied as its
// display text, a settings failure as the writer's message. The commands that change the
// pool (the multi-remote switch, the removal of one pooled remote) record the pool in
// multi-remotes.json afterwards; disconnect_remote leaves the files alone, so the saved
// remote is restored at the next start.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/command_registry.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/result.h"

namespace quelto::app::commands {

struct RemoteCommandDeps {
  // The application state's platform and settings store (empty before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
};

void register_remote_commands(CommandRegistry& registry, RemoteCommandDeps deps);

// Takes the pool snapshot and writes it to multi-remotes.json; the failure is the writer's
// message. The step every command that changes the pool ends with.
base::Expected<void, std::string> record_remote_pool(const PlatformBackend& platform,
                                                     const settings::SettingsStore& store);

}  // namespace quelto::app::commands
