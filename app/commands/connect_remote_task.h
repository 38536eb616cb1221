#pragma once
// connect_remote: makes sure the `remote` component is there, then one blocking step pairs
// the remote, identifies it, releases the remote connected so far (single-remote mode),
// hands the RC001 profile's active scene to the mapping engine, remembers the remote as the
// selected one, connects it and records the pool. The step is not transactional: a failure
// leaves the earlier steps in force (the old remote released, the scene applied, the remote
// saved), and a failed pool record leaves the new remote connected. That last failure is
// logged on its own line, so a connected remote whose pool setting was not saved is told
// apart from a connect that failed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/commands/command_registry.h"
#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/services/connect_remote_services.h"
#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/link_state.h"

namespace quelto::app::commands {

// The one model this edition connects.
inline constexpr std::string_view kOnlyRc001Text = "当前公测版仅支持小米 RC001";
inline constexpr std::string_view kRemoteComponent = "remote";

// What the blocking step works with; it holds its own references, so it may outlive the
// call that started it.
struct ConnectRemoteStep {
  std::shared_ptr<PlatformBackend> platform;
  settings::SettingsStore store;
  std::shared_ptr<services::ConnectRemoteServices> services;
  // Diagnostic lines of the step; none written when empty.
  LogSink log;
};

// The blocking step: the snapshot of the connected remote, or the text of the first step
// that failed (a platform failure as its display text).
base::Expected<quelto::model::ConnectionSnapshot, std::string> connect_remote_step(const ConnectRemoteStep& step,
                                                                                   const std::string& device_id);

struct ConnectRemoteDeps {
  // The application state's platform and settings store (empty before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  std::shared_ptr<services::ConnectRemoteServices> services;
  // Handed to the enhanced-keys preparation that a first connect starts.
  AppHandle app;
  LogSink log;
};

// Registers connect_remote's task.
void register_connect_remote_command(CommandRegistry& registry, ConnectRemoteDeps deps);

}  // namespace quelto::app::commands
