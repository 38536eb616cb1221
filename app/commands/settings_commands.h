#pragma once
// The command bodies of the feature modules, launch at login and the theme preference:
//   set_feature_modules, get_local_attendance_available,
//   get_launch_at_login, set_launch_at_login, get_subtitle_enabled,
//   get_theme_preference, set_theme_preference.

#include <functional>
#include <optional>

#include "app/commands/command_registry.h"
#include "app/settings/feature_module_change.h"
#include "app/settings/launch_at_login.h"
#include "app/settings/settings_store.h"
#include "app/settings/theme.h"

namespace quelto::app::commands {

struct SettingsCommandContext {
  // The settings store of the application state; nullopt before setup registered the state.
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  settings::FeatureModuleChangeEnv modules;
  settings::LaunchAtLoginEnv launch_at_login;
  settings::ThemeCommandEnv theme;
};

void register_settings_commands(CommandRegistry& registry, SettingsCommandContext context);

}  // namespace quelto::app::commands
