#pragma once
// What the connect_remote task uses besides the platform operation set and the settings
// store: pairing and model resolution over Bluetooth, the downloadable `remote` component,
// the remote profiles (the button-mapping file and the RC001 profile's active scene) and the
// background preparation of the enhanced keys.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/link_state.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

class ConnectRemoteServices {
 public:
  virtual ~ConnectRemoteServices() = default;

  // --- remote link ---
  // Pairs the device with Windows when it is not paired yet (a paired one succeeds at once).
  virtual PlatformResult<void> run_remote_pairing(const std::string& device_id) = 0;
  // The device's model; never unknown on success.
  virtual PlatformResult<quelto::model::RemoteModel> resolve_remote_model(const std::string& device_id) = 0;

  // --- components ---
  virtual bool is_component_installed(std::string_view component) = 0;
  // Runs the component's download job and waits for it; the failure is the job's text.
  virtual MessageResult<void> run_component_job(std::string_view component) = 0;

  // --- remote profiles ---
  // Loads (and migrates) the button-mapping file; the caller only needs the outcome.
  virtual MessageResult<quelto::model::ButtonMappings> load_button_mappings_for_model(
      const settings::SettingsStore& store) = 0;
  // The mappings of the active scene of that model's profile in `folder`.
  virtual MessageResult<quelto::model::ButtonMappings> active_scene_mappings(const std::filesystem::path& folder,
                                                                             std::string_view model_id) = 0;
  // Reads that model's active scene from the profile store again and records it as applied;
  // what the mapping engine runs once it took a scene.
  virtual MessageResult<void> apply_scene_mapping(const std::filesystem::path& folder, std::string_view model_id) = 0;

  // --- key input ---
  // Starts the enhanced-keys preparation in the background; never waits for it.
  virtual void start_enhanced_keys_preparation(const AppHandle& app) = 0;
};

// Starts the enhanced keys' preparation after a first install of the `remote` component.
using EnhancedKeysPreparation = std::function<void(const AppHandle& app)>;

// This build's: pairing and model resolution of the platform core on the process-wide
// world, the component job and install check, and the profile steps on the files. The
// enhanced keys come through `prepare_enhanced_keys`; left empty, nothing is started.
std::shared_ptr<ConnectRemoteServices> make_connect_remote_services(EnhancedKeysPreparation prepare_enhanced_keys = {});

}  // namespace quelto::app::services
