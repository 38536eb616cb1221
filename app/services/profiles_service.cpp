#include "app/services/profiles_service.h"

#include "app/button_events.h"
#include "app/services/not_available.h"

namespace quelto::app::services {
namespace {

class CurrentProfilesService final : public ProfilesService {
 public:
  MessageResult<LoadedButtonMappings> load_button_mappings_for_model(const settings::SettingsStore&) override {
    return not_available_message("button mappings");
  }
  MessageResult<std::string> lookup_active_scene(const std::filesystem::path&) override {
    return not_available_message("remote profiles");
  }
  MessageResult<quelto::model::ButtonMappings> active_scene_mappings(const std::filesystem::path&,
                                                                     std::string_view) override {
    return not_available_message("remote profiles");
  }
  MessageResult<std::shared_ptr<const Q5KeyBindings>> load_q5_store(const settings::SettingsStore&) override {
    return not_available_message("the Q5 store");
  }
  MessageResult<void> register_button_event_listeners(const std::shared_ptr<PlatformBackend>& platform,
                                                      const AppHandle& app) override {
    if (platform) app::register_button_event_listeners(*platform, app);
    return {};
  }
  MessageResult<void> spawn_scene_foreground_thread(const AppHandle&) override {
    return not_available_message("the scene watcher");
  }
  void forward_shortcut_capture_edges(const AppHandle&, base::Receiver<CapturedKeyEdge>) override {}
  void button_map_request_loop(const AppHandle&, std::shared_ptr<PlatformBackend>, settings::SettingsStore) override {}
};

}  // namespace

std::shared_ptr<ProfilesService> make_profiles_service() { return std::make_shared<CurrentProfilesService>(); }

}  // namespace quelto::app::services
