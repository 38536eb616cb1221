/*
 * Builds the two dependency bundles that profile code calls into, key preset deps and Q5 mapping
 * control, by wrapping the running application's world, clock, shell, log and platform functions
 * in lambdas. Nothing runs here; callers invoke the lambdas later, on their own threads. The
 * lambdas hold the world and clock as raw pointers taken from the app's environment, so that
 * environment must outlive every returned bundle, while AppHandle is copied into each lambda that
 * needs it.
 */
#include "app/remote_profile_wiring.h"

#include <string>
#include <utility>

#include "app/commands/dictation_commands.h"
#include "app/components/install_state.h"
#include "app/profiles/scene_service.h"
#include "app/profiles/scene_watcher.h"
#include "app/settings/feature_modules.h"
#include "app/voice/voice_permissions.h"
#include "base/json/writer.h"
#include "quelto-windows/apps/app_launcher.h"
#include "quelto-windows/input/scene_foreground.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/q5_mapping.h"

namespace quelto::app {

// The platform handle is moved into the bundle, so the bundle owns its share of it; world and
// clock are borrowed from the app environment.
profiles::KeyPresetDeps app_key_preset_deps(const AppHandle& app, std::shared_ptr<PlatformBackend> platform) {
  winport::World* world = &app.env().world_ref();
  base::Clock* clock = &app.env().clock_ref();
  // The permissions environment is built once here and copied into the lambda, so each call
  // reloads the permissions through that same environment.
  voice::VoicePermissionsEnv permissions = commands::app_voice_permissions_env(app);
  return profiles::KeyPresetDeps{
      .clock = clock,
      .platform = std::move(platform),
      .modules = [] { return settings::feature_module_state().with_stored([](const model::Modules& m) { return m; }); },
      .voice_permissions = [permissions] { return voice::load_voice_permissions(permissions); },
      .read_foreground_app = [world] { return windows::read_foreground_app(*world); },
      .resolve_open_app_target =
          [world, clock](std::string_view target, const std::vector<model::CustomAppPick>& applications) {
            // A fresh AppsEnv is built for each resolution, with only world and clock set.
            windows::AppsEnv env;
            env.world = world;
            env.clock = clock;
            return windows::resolve_open_app_target(target, applications, env);
          },
      // The scene service's save: under the scene switching lock, through the engine when
      // the live bindings change, with the preset's check right before the store.
      .save_remote_profile = [app](std::string model_id, std::uint64_t revision, model::Profile profile,
                                   profiles::PreCommitCheck check) -> MessageResult<model::ProfileSnapshot> {
        return profiles::save_remote_profile(app, std::move(model_id), revision, std::move(profile), std::move(check));
      },
      .emit_profile_switched =
          [app](std::string_view model) {
            // Without a shell the switch event is skipped silently rather than failing the save.
            if (!app.has_shell()) return;
            std::string payload;
            // The model is written as a JSON string literal, so the payload is a quoted string,
            // not an object; the emit result is discarded.
            base::json::append_string_literal(payload, model);
            (void)app.shell().emit(profiles::kProfileSwitchedEvent, payload);
          },
      .log = [app](std::string line) { app.log(std::move(line)); },
  };
}

profiles::Q5MappingControl app_q5_mapping_control(const AppHandle& app) {
  return profiles::Q5MappingControl{
      .stop_q5_mapping = [] { windows::stop_q5_mapping(); },
      .q5_keys_status = [] { return windows::q5_keys_status(); },
      // The takeover starts its elevated helper through the helper link, which the key
      // helpers install over the program's own checked helper mode.
      .set_q5_mapping_enabled = [](std::filesystem::path interpreter, std::filesystem::path script,
                                   profiles::Q5MappingWanted wanted) -> MessageResult<void> {
        // The launcher call takes the interpreter and script paths as strings.
        return windows::set_q5_mapping_enabled(interpreter.string(), script.string(), std::move(wanted));
      },
      .apply_button_bindings = [](model::ButtonMappings bindings) -> MessageResult<void> {
        return windows::apply_button_bindings(std::move(bindings));
      },
      .remote_component_file = [](std::string_view relative) {
        // Relative paths are resolved inside the downloadable "remote" component.
        return components::resolve_component_file("remote", relative);
      },
      .log = [app](std::string line) { app.log(std::move(line)); },
  };
}

}  // namespace quelto::app
