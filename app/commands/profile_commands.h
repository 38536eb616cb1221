#pragma once
// The bodies of the button profile commands:
//   get_remote_profile, save_remote_profile, pending_remote_scenes,
//   save_button_mappings, reset_button_mappings, export_button_mapping_configuration,
//   import_button_mapping_configuration, test_button_mapping,
//   validate_configuration_buttons.
//
// The mapping commands run their file and dialog work as one blocking step and write the
// "shortcut_settings feature=button_mapping" line pairs; the action test runs the action
// on the blocking pool.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/commands/command_registry.h"
#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/profiles/scene_service.h"
#include "app/settings/settings_store.h"
#include "base/clock.h"
#include "base/result.h"
#include "winport/dialogs.h"

namespace quelto::app::commands {

struct ProfileCommandDeps {
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  // What a profile save needs of the running application.
  std::function<base::Expected<profiles::SceneContext, std::string>()> scene_context;
  // The configuration folder that may hold staged scenes.
  std::function<base::Expected<std::filesystem::path, std::string>()> configuration_folder;
  LogSink log;
  base::Clock* clock = nullptr;                // null: the process-wide clock
  winport::FileDialogHost* dialogs = nullptr;  // null: the process-wide dialog host
};

// The deps over the running application.
ProfileCommandDeps app_profile_command_deps(const AppHandle& app);

void register_profile_commands(CommandRegistry& registry, ProfileCommandDeps deps);

}  // namespace quelto::app::commands
