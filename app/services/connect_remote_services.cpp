/*
 * Implements ConnectRemoteServices by forwarding each call directly to the matching Bluetooth,
 * component or profile function, adding no logic or error mapping of its own. The only state it
 * holds is the enhanced-keys preparation callback given to the factory.
 * make_connect_remote_services returns a shared instance of it.
 */
#include "app/services/connect_remote_services.h"

#include <utility>

#include "app/components/download_job.h"
#include "app/components/install_state.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/remote_profile_steps.h"
#include "quelto-windows/ble/model_resolution.h"
#include "quelto-windows/ble/remote_pairing.h"

namespace quelto::app::services {
namespace {

class CurrentConnectRemoteServices final : public ConnectRemoteServices {
 public:
  // `prepare` may be empty; that case is handled at call time.
  explicit CurrentConnectRemoteServices(EnhancedKeysPreparation prepare) : prepare_(std::move(prepare)) {}

  PlatformResult<void> run_remote_pairing(const std::string& device_id) override {
    return windows::run_remote_pairing(device_id);
  }
  PlatformResult<quelto::model::RemoteModel> resolve_remote_model(const std::string& device_id) override {
    return windows::resolve_remote_model(device_id);
  }

  bool is_component_installed(std::string_view component) override {
    return components::is_component_installed(component);
  }
  MessageResult<void> run_component_job(std::string_view component) override {
    return components::run_component_download_job(component);
  }

  MessageResult<quelto::model::ButtonMappings> load_button_mappings_for_model(
      const settings::SettingsStore& store) override {
    return profiles::load_active_mappings(store);
  }
  MessageResult<quelto::model::ButtonMappings> active_scene_mappings(const std::filesystem::path& folder,
                                                                     std::string_view model_id) override {
    return profiles::active_scene_mappings(folder, model_id);
  }
  MessageResult<void> apply_scene_mapping(const std::filesystem::path& folder, std::string_view model_id) override {
    return profiles::apply_scene_mapping(folder, model_id);
  }

  void start_enhanced_keys_preparation(const AppHandle& app) override {
    // An empty callback, the factory's default, makes this a no-op. Otherwise the callback runs on
    // the calling thread, so keeping it in the background is the callback's job.
    if (prepare_) prepare_(app);
  }

 private:
  // Stays unchanged for the service's lifetime.
  EnhancedKeysPreparation prepare_;
};

}  // namespace

std::shared_ptr<ConnectRemoteServices> make_connect_remote_services(EnhancedKeysPreparation prepare_enhanced_keys) {
  return std::make_shared<CurrentConnectRemoteServices>(std::move(prepare_enhanced_keys));
}

}  // namespace quelto::app::services
