/*
 * Implements ProfilesService by delegating to the profiles code and to the button-event and
 * button-map request code, and turns their errors into message results. The loads return owned
 * values. The thread bodies copy the AppHandle into their callables for logging and emitting. A
 * null platform makes listener registration and the request loop do nothing, and both still report
 * success.
 */
#include "app/services/profiles_service.h"

#include "app/button_events.h"
#include "app/button_map_requests.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/model_stores.h"
#include "app/profiles/remote_profile_steps.h"
#include "app/profiles/scene_watcher.h"
#include "app/profiles/shortcut_capture.h"
#include "app/services/not_available.h"
#include "app/services/q5_key_bindings.h"
#include "base/os_error.h"

namespace quelto::app::services {
namespace {

class CurrentProfilesService final : public ProfilesService {
 public:
  MessageResult<LoadedButtonMappings> load_button_mappings_for_model(const settings::SettingsStore& store) override {
    auto loaded = profiles::load_active_mappings(store);
    // The error is moved into the failure unchanged. The summary is formatted only after a
    // successful load, and before the mappings are moved into the result.
    if (!loaded) return base::fail(std::move(loaded.error()));
    std::string summary = profiles::format_button_mapping_summary(*loaded);
    return LoadedButtonMappings{.mappings = std::move(*loaded), .summary = std::move(summary)};
  }
  MessageResult<std::string> lookup_active_scene(const std::filesystem::path& folder) override {
    return profiles::lookup_active_model(folder);
  }
  MessageResult<quelto::model::ButtonMappings> active_scene_mappings(const std::filesystem::path& folder,
                                                                     std::string_view model_id) override {
    return profiles::active_scene_mappings(folder, model_id);
  }
  MessageResult<std::shared_ptr<const Q5KeyBindings>> load_q5_store(const settings::SettingsStore& store) override {
    auto loaded = profiles::load_q5_store(store);
    if (!loaded) return base::fail(std::move(loaded.error()));
    // The bindings are built as a mutable object and returned as a pointer to const, so every
    // holder shares one read-only set.
    return std::shared_ptr<const Q5KeyBindings>(std::make_shared<Q5KeyBindings>(Q5KeyBindings{.mappings = std::move(*loaded)}));
  }
  MessageResult<void> register_button_event_listeners(const std::shared_ptr<PlatformBackend>& platform,
                                                      const AppHandle& app) override {
    if (platform) app::register_button_event_listeners(*platform, app);
    return {};
  }
  MessageResult<void> spawn_scene_foreground_thread(const AppHandle& app) override {
    auto spawned = profiles::spawn_scene_foreground_thread(app);
    // The spawn failure is an OS error, and its message text becomes the failure here.
    if (!spawned) return base::fail(base::os_error_message(spawned.error()));
    return {};
  }
  void forward_shortcut_capture_edges(const AppHandle& app, base::Receiver<CapturedKeyEdge> edges) override {
    profiles::forward_shortcut_capture_edges(
        std::move(edges), [app](std::string line) { app.log(std::move(line)); },
        [app](std::string_view name, std::string_view json) {
          // Edges that arrive while no shell exists are dropped, and an emit failure is ignored.
          if (app.has_shell()) (void)app.shell().emit(name, json);
        });
  }
  void button_map_request_loop(const AppHandle& app, std::shared_ptr<PlatformBackend> platform,
                               settings::SettingsStore store, const base::StopToken& stop) override {
    // With a null platform the loop is never entered, and the call returns at once without waiting
    // for stop.
    if (platform) app::run_button_map_request_loop(app, std::move(platform), std::move(store), stop);
  }
};

}  // namespace

std::shared_ptr<ProfilesService> make_profiles_service() { return std::make_shared<CurrentProfilesService>(); }

}  // namespace quelto::app::services
