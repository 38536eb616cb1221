/*
 * Builds the table of command bodies that the shell's calls are dispatched to, and the bridge that
 * owns it. register_app_commands wires each command family to closures over the AppHandle. Those
 * closures look up the platform backend and settings store in the application state at every call,
 * so a body run before setup finds them missing rather than stale. DispatchingBridge builds the
 * registry and dispatcher at its first dispatch and hands every call to that dispatcher.
 * make_dispatching_command_bridge supplies the default main-window policy when the caller gave
 * none.
 */
#include "app/commands/app_commands.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/assistant/radezer_process.h"
#include "app/commands/apps_commands.h"
#include "app/commands/assistant_commands.h"
#include "app/commands/audio_commands.h"
#include "app/commands/bridge_commands.h"
#include "app/commands/capsule_commands.h"
#include "app/commands/capsule_settings_commands.h"
#include "app/commands/capture_commands.h"
#include "app/commands/component_commands.h"
#include "app/commands/configuration_commands.h"
#include "app/commands/connect_remote_task.h"
#include "app/commands/diagnostics_commands.h"
#include "app/commands/dictation_commands.h"
#include "app/commands/helper_commands.h"
#include "app/commands/integration_commands.h"
#include "app/commands/remote_integration_commands.h"
#include "app/commands/profile_commands.h"
#include "app/commands/radezer_commands.h"
#include "app/commands/raw_input_commands.h"
#include "app/commands/remote_commands.h"
#include "app/commands/scene_app_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/shortcut_capture_commands.h"
#include "app/commands/source_update_commands.h"
#include "app/commands/t1q5_commands.h"
#include "app/commands/updater_commands.h"
#include "app/commands/voice_commands.h"
#include "app/keys/enhanced_keys_launch.h"
#include "app/remote_profile_wiring.h"
#include "app/settings/feature_modules.h"
#include "app/shutdown.h"
#include "base/build_info.h"

namespace quelto::app::commands {
namespace {

// Owns the dispatcher. The registry is moved into the dispatcher when it is built, so the bridge
// keeps no separate copy of it.
class DispatchingBridge final : public services::CommandBridge {
 public:
  explicit DispatchingBridge(DispatcherOptions options) : options_(std::move(options)) {}

  void dispatch(const AppHandle& app, shell::Invocation call) override {
    // std::call_once makes concurrent first calls wait for a single build, and only the app of the
    // call that builds is captured by the registered bodies. If registration throws, the flag
    // stays unset and the next call tries again.
    std::call_once(built_, [&] {
      CommandRegistry registry;
      register_app_commands(registry, app);
      dispatcher_ = std::make_unique<CommandDispatcher>(std::move(registry), options_);
    });
    // Reached only after a completed build, so dispatcher_ is not null here.
    dispatcher_->dispatch(std::move(call));
  }

 private:
  DispatcherOptions options_;
  std::once_flag built_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

}  // namespace

WindowPolicy app_window_policy() {
  WindowPolicy policy;
  // Read at each check, not when the policy is made, so a change to the stored radezer module
  // switch counts from the next check on.
  policy.assistant_module_on = [] {
    return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.radezer; });
  };
  policy.assistant_power_on = assistant::assistant_power_enabled;
  return policy;
}

void register_app_commands(CommandRegistry& registry, const AppHandle& app) {
  // Null both before setup registered the state and when the state holds no platform. The command
  // families treat null as not ready.
  auto platform = [app]() -> std::shared_ptr<PlatformBackend> {
    std::shared_ptr<AppState> state = app.state();
    return state ? state->platform : nullptr;
  };
  LogSink log = [app](std::string line) { app.log(std::move(line)); };

  // Returns a copy of the state's store, or nullopt before setup.
  auto settings_store = [app]() -> std::optional<settings::SettingsStore> {
    std::shared_ptr<AppState> state = app.state();
    if (!state) return std::nullopt;
    return state->settings;
  };

  SettingsCommandContext settings;
  settings.settings_store = settings_store;
  settings.launch_at_login.log = log;
  settings.launch_at_login.error_output = [app](std::string_view text) { app.error_output(text); };
  // A raw pointer into the environment, so the environment must outlive the registered bodies.
  settings.launch_at_login.clock = &app.env().clock_ref();
  settings.theme.log = log;
  settings.theme.clock = &app.env().clock_ref();
  register_settings_commands(registry, std::move(settings));

  ConfigurationCommandDeps configuration;
  configuration.clock = &app.env().clock_ref();
  register_configuration_commands(registry, configuration);

  // Given no stored modules. The assistant's power switch comes from the same function that the
  // window policy uses.
  register_bridge_commands(registry, BridgeCommandDeps{.platform = platform, .stored_modules = {}, .assistant_power_on = assistant::assistant_power_enabled});

  register_diagnostics_commands(
      registry, DiagnosticsCommandDeps{.platform = platform,
                                       .app_version =
                                           [app] {
                                             // Prefers the shell's package version and falls back
                                             // to the compiled-in version when no shell is
                                             // attached.
                                             return app.has_shell() ? app.shell().context().package.version
                                                                    : std::string(base::build_values::ver);
                                           },
                                       .log = log,
                                       .log_directory = {},
                                       .open_folder = [platform](const std::filesystem::path& folder) {
                                         auto backend = platform();
                                         // Without a backend, the folder goes through
                                         // open_folder_stand_in instead of failing the command.
                                         if (!backend) return open_folder_stand_in(folder);
                                         return backend->open_folder(folder.string());
                                       }});

  register_capture_commands(registry, app);
  // capsule_sources is evaluated once, here at registration, not per call.
  register_capsule_commands(registry, app, capsule_sources(app));
  register_capsule_settings_commands(registry, app);

  register_apps_commands(registry, AppsCommandDeps{.platform = platform});

  register_raw_input_commands(registry, RawInputCommandDeps{.platform = platform});

  register_audio_commands(registry, AudioCommandDeps{.platform = platform,
                                                     .settings_store = settings_store,
                                                     .clock = &app.env().clock_ref()});

  register_remote_commands(registry, RemoteCommandDeps{.platform = platform, .settings_store = settings_store});
  // connect_remote starts the enhanced keys' preparation once it fetched a missing "remote".
  register_connect_remote_command(registry, ConnectRemoteDeps{.platform = platform,
                                                              .settings_store = settings_store,
                                                              .services = services::make_connect_remote_services(
                                                                  [](const AppHandle& a) { keys::spawn_enhanced_keys_start_task(a); }),
                                                              .app = app,
                                                              .log = log});

  register_scene_app_commands(registry);

  register_assistant_commands(
      registry, AssistantCommandDeps{.status = assistant::default_status_deps(log),
                                     .chat = assistant::default_chat_deps(),
                                     .binding = nullptr,
                                     .bridge_relay = assistant::default_bridge_relay_deps(log, [app] {
                                       // Gives an empty origin when no shell is attached.
                                       return app.has_shell() ? app.shell().origin() : std::string();
                                     })});

  register_radezer_commands(registry, app_radezer_command_deps(app, log));
  register_source_update_commands(registry, components::default_source_update_deps(log));

  // A first install of "remote" starts the enhanced keys' preparation.
  register_component_commands(
      registry, ComponentCommandDeps{.job_env = {}, .start_enhanced_keys = [app] { keys::spawn_enhanced_keys_start_task(app); }});

  HelperCommandDeps helpers;
  helpers.platform = platform;
  helpers.settings_store = settings_store;
  // Checked at each call, so helper bodies see an exit that began after registration.
  helpers.g10.shutting_down = [] { return app_exiting(); };
  helpers.g10.log = log;
  register_helper_commands(registry, std::move(helpers));

  register_voice_commands(registry, VoiceCommandDeps{.platform = platform,
                                                     .settings_store = settings_store,
                                                     .log = log,
                                                     .clock = &app.env().clock_ref()});

  register_dictation_commands(registry, app_dictation_command_deps(app));

  register_profile_commands(registry, app_profile_command_deps(app));
  register_shortcut_capture_commands(registry, app);

  // The state and the update environment are both read per call. exit_after_failure asks the shell
  // to exit with code 1.
  register_updater_commands(registry, UpdaterCommandDeps{.state = [app] { return app.state(); },
                                                         .env = [app] { return updater::update_env_for(app); },
                                                         .exit_after_failure = [app] { app.shell().request_exit(1); }});

  register_t1q5_commands(registry,
                         T1Q5CommandDeps{.platform = platform,
                                         .settings_store = settings_store,
                                         .log = log,
                                         .download_component = {},
                                         .q5_auto_mapping = [app](bool enabled, std::shared_ptr<PlatformBackend> backend,
                                                                  const settings::SettingsStore& store) {
                                           // The task gets the backend and store that the body
                                           // resolved, plus a mapping control built from app at
                                           // each call.
                                           return profiles::q5_auto_mapping_task(enabled, backend, store,
                                                                                 app_q5_mapping_control(app));
                                         }});

  register_remote_integration_commands(registry, app);
  register_integration_commands(registry, integration_command_deps(app));
}

std::shared_ptr<services::CommandBridge> make_dispatching_command_bridge(DispatcherOptions options) {
  // Only an unset assistant_module_on triggers the default. When it does, the whole window policy
  // is replaced, including any assistant_power_on the caller set.
  if (!options.windows.assistant_module_on) options.windows = app_window_policy();
  return std::make_shared<DispatchingBridge>(std::move(options));
}

}  // namespace quelto::app::commands
