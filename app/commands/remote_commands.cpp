/*
 * Registers the commands for remote pairing and connections. Each body fetches the platform, and
 * for commands that change the pool also the settings store, when it runs, and fails with the
 * not-ready text otherwise. After the multi-remote switch and a single-device disconnect,
 * record_remote_pool saves the platform's pool snapshot into the settings, so the saved pool
 * follows the change. A full disconnect and the read commands leave the settings untouched.
 */
#include "app/commands/remote_commands.h"

#include <utility>

#include "app/settings/side_files.h"

namespace quelto::app::commands {

namespace model = quelto::model;

namespace {

// Wraps the deps so both lookups go through require_ready and give the not-ready text as a string.
struct RemoteDeps {
  RemoteCommandDeps d;

  base::Expected<std::shared_ptr<PlatformBackend>, std::string> platform() const {
    return require_ready(d.platform);
  }
  base::Expected<settings::SettingsStore, std::string> store() const {
    return require_ready(d.settings_store);
  }
};

}  // namespace

// The pool snapshot is converted to JSON and saved as the multi-remote settings; a save error is
// returned unchanged.
base::Expected<void, std::string> record_remote_pool(const PlatformBackend& platform,
                                                     const settings::SettingsStore& store) {
  return settings::save_multi_remote_settings(store, base::json::to_value(platform.remote_pool_snapshot()));
}

void register_remote_commands(CommandRegistry& registry, RemoteCommandDeps deps) {
  auto shared = std::make_shared<const RemoteDeps>(RemoteDeps{std::move(deps)});

  // The register runs these bodies on the blocking pool and words their task failures.
  registry.add_call("scan_paired_remotes", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    auto candidates = (*platform)->scan_remotes();
    if (!candidates) return base::fail(candidates.error().display_text());
    return json_result(*candidates);
  });

  registry.add_call("get_connection_snapshot", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    return json_result((*platform)->connection_snapshot());
  });

  registry.add_typed<bool>("set_multi_remote_enabled", [shared](const CommandCall&, bool enabled) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    // The store is checked before switching, so a missing store leaves the connection mode
    // unchanged.
    auto store = shared->store();
    if (!store) return base::fail(std::move(store).error());
    // A refusal writes nothing; a failed write comes after the mode has changed.
    if (auto switched = (*platform)->set_multi_connection(enabled); !switched) {
      return base::fail(switched.error().display_text());
    }
    if (auto recorded = record_remote_pool(**platform, *store); !recorded) return base::fail(std::move(recorded).error());
    // Success answers null, not the new pool.
    return null_result();
  });

  registry.add_typed<std::string>(
      "disconnect_remote_device", [shared](const CommandCall&, std::string device_id) -> BodyResult {
        auto platform = shared->platform();
        if (!platform) return base::fail(std::move(platform).error());
        auto store = shared->store();
        if (!store) return base::fail(std::move(store).error());
        // A platform refusal returns before anything is recorded.
        auto disconnected = (*platform)->disconnect_pool_device(std::move(device_id));
        if (!disconnected) return base::fail(disconnected.error().display_text());
        // The remote stays disconnected whether or not the pool can be recorded.
        if (auto recorded = record_remote_pool(**platform, *store); !recorded) {
          return base::fail(std::move(recorded).error());
        }
        // The answer is the disconnect's own result, not the recorded pool.
        return json_result(*disconnected);
      });

  registry.add_call("disconnect_remote", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    // This disconnects the remotes without recording the pool, and answers the resulting snapshot.
    auto snapshot = (*platform)->disconnect_remotes();
    if (!snapshot) return base::fail(snapshot.error().display_text());
    return json_result(*snapshot);
  });
}

}  // namespace quelto::app::commands
