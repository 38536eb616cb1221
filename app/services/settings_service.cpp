/*
 * Implements SettingsService as direct forwards to the settings subsystem and keeps no state. Only
 * the legacy migration changes the answer: it always reports success.
 */
#include "app/services/settings_service.h"

#include "app/settings/feature_modules.h"
#include "app/settings/launch_at_login.h"
#include "app/settings/legacy_migration.h"
#include "app/settings/side_files.h"

namespace quelto::app::services {
namespace {

class CurrentSettingsService final : public SettingsService {
 public:
  base::Expected<void, settings::FeatureModulesLoadError> load_feature_modules(const std::filesystem::path& folder,
                                                                              bool standalone) override {
    // A failure keeps its FeatureModulesLoadError type rather than becoming a message text.
    return settings::load_feature_modules(folder, standalone);
  }
  model::Modules current_feature_modules() override { return settings::current_feature_modules(); }
  MessageResult<void> migrate_standalone_legacy_config(const std::filesystem::path& folder) override {
    // The migration's outcome is not passed on, so callers get success even when a copy failed;
    // the migration reports those failures itself.
    settings::migrate_standalone_legacy_config(folder);  // reports its own copies and failures
    return {};
  }
  settings::SettingsStore open_settings_store(const std::filesystem::path& settings_path) override {
    // The store is returned directly; this interface gives no error path for opening it.
    return settings::open_settings_store(settings_path);
  }
  MessageResult<model::AppSettings> load_settings_locked(const settings::SettingsStore& store) override {
    return settings::load_settings_locked(store);
  }
  MessageResult<void> apply_launch_at_login_registry(bool enabled) override {
    return settings::apply_launch_at_login_registry(enabled);
  }
  MessageResult<std::optional<quelto::model::KeyChord>> load_voice_hold_hotkey(
      const settings::SettingsStore& store) override {
    return settings::load_voice_hold_hotkey(store);
  }
};

}  // namespace

std::shared_ptr<SettingsService> make_settings_service() { return std::make_shared<CurrentSettingsService>(); }

}  // namespace quelto::app::services
