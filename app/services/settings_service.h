#pragma once
// What the shell uses of the settings subsystem: feature modules, the settings store, the
// legacy-folder migration, the launch-at-login registry value and the voice-hold chord.

#include <filesystem>
#include <memory>
#include <optional>

#include "app/platform/platform_backend.h"
#include "app/settings/feature_modules.h"
#include "app/settings/settings_store.h"
#include "quelto-model/app_settings.h"
#include "quelto-model/key_code.h"

namespace quelto::app::services {

class SettingsService {
 public:
  virtual ~SettingsService() = default;

  // Creates the folder, reads feature-modules.json (or the default set the standalone flag
  // picks) into the process-wide switches. Failure stops start-up.
  virtual base::Expected<void, settings::FeatureModulesLoadError> load_feature_modules(
      const std::filesystem::path& folder, bool standalone) = 0;
  // The process-wide switches, with those this build does not offer forced off.
  virtual model::Modules current_feature_modules() = 0;
  // One-time copy of a legacy configuration into `folder`; callers ignore the outcome.
  virtual MessageResult<void> migrate_standalone_legacy_config(const std::filesystem::path& folder) = 0;
  virtual settings::SettingsStore open_settings_store(const std::filesystem::path& settings_path) = 0;
  virtual MessageResult<model::AppSettings> load_settings_locked(const settings::SettingsStore& store) = 0;
  // Writes (true) or deletes (false) the launch-at-login value of the user's Run key.
  virtual MessageResult<void> apply_launch_at_login_registry(bool enabled) = 0;
  // voice-hold-hotkey.json: the saved chord, or none.
  virtual MessageResult<std::optional<quelto::model::KeyChord>> load_voice_hold_hotkey(
      const settings::SettingsStore& store) = 0;
};

// This build's: the settings subsystem's own functions.
std::shared_ptr<SettingsService> make_settings_service();

}  // namespace quelto::app::services
