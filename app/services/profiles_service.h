#pragma once
// What the shell uses of remote profiles and button actions: the mapping and profile files
// read at setup, the Q5 key bindings, the button listeners, and the bodies of the scene
// watcher, shortcut-capture and button-map request threads.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/platform_backend.h"
#include "app/services/key_input_service.h"
#include "app/services/q5_key_bindings.h"
#include "app/settings/settings_store.h"
#include "base/channel.h"
#include "base/thread.h"
#include "quelto-model/button_mappings.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

// button-mappings.json as loaded, with the summary text its load line carries ("enabled=...
// button_count=... shortcut_count=... open_app_count=... scroll_count=... mouse_count=...
// disabled_cell_count=...").
struct LoadedButtonMappings {
  quelto::model::ButtonMappings mappings;
  std::string summary;
};

class ProfilesService {
 public:
  virtual ~ProfilesService() = default;

  virtual MessageResult<LoadedButtonMappings> load_button_mappings_for_model(const settings::SettingsStore& store) = 0;
  // The active remote model's identifier in remote-profiles-v2.json of `folder` ("rc001", ...).
  virtual MessageResult<std::string> lookup_active_scene(const std::filesystem::path& folder) = 0;
  // The mappings of the active scene of that model's profile snapshot.
  virtual MessageResult<quelto::model::ButtonMappings> active_scene_mappings(const std::filesystem::path& folder,
                                                                             std::string_view model_id) = 0;
  virtual MessageResult<std::shared_ptr<const Q5KeyBindings>> load_q5_store(const settings::SettingsStore& store) = 0;
  // Registers the callables that emit "button-edge" and "button-gesture".
  virtual MessageResult<void> register_button_event_listeners(const std::shared_ptr<PlatformBackend>& platform,
                                                              const AppHandle& app) = 0;
  // Starts the detached scene and foreground watcher thread.
  virtual MessageResult<void> spawn_scene_foreground_thread(const AppHandle& app) = 0;
  // Body of "quelto-shortcut-capture-events": forwards captured edges to the front end
  // until every sending end is gone.
  virtual void forward_shortcut_capture_edges(const AppHandle& app, base::Receiver<CapturedKeyEdge> edges) = 0;
  // Body of "quelto-button-map-request": answers button-map requests until `stop`.
  virtual void button_map_request_loop(const AppHandle& app, std::shared_ptr<PlatformBackend> platform,
                                       settings::SettingsStore store, const base::StopToken& stop) = 0;
};

// This build's: the mapping and profile loads, the button listeners, the capture edge loop,
// the scene watcher and the button-map request loop.
std::shared_ptr<ProfilesService> make_profiles_service();

}  // namespace quelto::app::services
