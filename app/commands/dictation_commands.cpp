/*
 * Registers the voice permission, virtual cable and remote dictation setup commands over one
 * shared DictationCommandDeps, and builds those deps from a running AppHandle. The builders
 * install hooks that capture the handle by value, so application state, the shell and the settings
 * are read when a hook runs rather than when it is built. The cable dependencies are assembled
 * once and copied both into the commands' deps and into the DictationSetup, and a single log sink
 * feeds both.
 */
#include "app/commands/dictation_commands.h"

#include <utility>

#include "app/components/download_job.h"
#include "app/components/file_record.h"
#include "app/components/install_state.h"
#include "app/setup.h"
#include "base/json/record.h"
#include "quelto-windows/audio/audio_endpoints.h"
#include "quelto-windows/dictation/wetype_setup.h"
#include "quelto-windows/platform/windows_errors.h"

namespace quelto::app::commands {

namespace json = base::json;

void register_dictation_commands(CommandRegistry& registry, DictationCommandDeps deps) {
  auto shared = std::make_shared<const DictationCommandDeps>(std::move(deps));

  registry.add_call("get_voice_permissions", [shared](const CommandCall&) -> BodyResult {
    // A failed load returns its text as the command's failure unchanged.
    auto permissions = voice::load_voice_permissions(shared->permissions);
    if (!permissions) return base::fail(std::move(permissions).error());
    return json_result(*permissions);
  });

  registry.add_typed<model::Permissions>(
      "set_voice_permissions", [shared](const CommandCall&, model::Permissions permissions) -> BodyResult {
        // The reply is the saved result, not the request, so the caller sees what was stored.
        auto saved = voice::save_voice_permissions(permissions, shared->permissions);
        if (!saved) return base::fail(std::move(saved).error());
        return json_result(*saved);
      });

  registry.add_call("install_bundled_vb_cable", [shared](const CommandCall&) -> BodyResult {
    auto installed = voice::install_virtual_cable(shared->cable);
    if (!installed) return base::fail(std::move(installed).error());
    return null_result();
  });

  // Takes two arguments, action and confirmed, in that order, and forwards both to the shared
  // DictationSetup.
  registry.add_typed<std::string, bool>(
      "remote_dictation_setup", [shared](const CommandCall&, std::string action, bool confirmed) -> BodyResult {
        auto outcome = shared->dictation->command(action, confirmed);
        if (!outcome) return base::fail(std::move(outcome).error());
        // The outcome is serialised here. A serialisation error is a command failure, and the
        // compact text itself becomes the body.
        auto text = json::to_compact(*outcome);
        if (!text) return base::fail(std::move(text).error());
        return std::move(*text);
      });
}

// Each member forwards to the matching components function, keyed by component id and a relative
// path.
voice::ComponentAccess app_component_access() {
  voice::ComponentAccess c;
  c.is_installed = [](std::string_view id) { return components::is_component_installed(id); };
  c.run_download_job = [](std::string_view id) { return components::run_component_download_job(id); };
  c.resolve_file = [](std::string_view id, std::string_view relative) {
    return components::resolve_component_file(id, relative);
  };
  c.read_recorded_file = [](std::string_view id, std::string_view relative) {
    return components::read_recorded_file(id, relative);
  };
  return c;
}

voice::OpenPageDeps app_open_page_deps(const AppHandle& app) {
  voice::OpenPageDeps d;
  d.bring_main_forward = [app] {
    // Does nothing when there is no shell or no window labelled "main".
    if (!app.has_shell() || !app.shell().window("main")) return;
    // Showing restores a minimised window; failures of these steps do not matter.
    (void)app.shell().show("main");
    (void)app.shell().set_focus("main");
  };
  // False without a shell; otherwise whatever emit reports. The payload is the literal JSON null.
  d.emit_open_event = [app] { return app.has_shell() && app.shell().emit(voice::kDictationSetupOpenEvent, "null"); };
  return d;
}

voice::VoicePermissionsEnv app_voice_permissions_env(const AppHandle& app) {
  // The identifier is read once when the env is built; it is empty when there is no shell.
  const std::string identifier = app.has_shell() ? app.shell().context().config.identifier : std::string();
  voice::VoicePermissionsEnv env;
  // The folder is resolved again on each call, and only the error's message text is kept.
  env.config_dir = [app, identifier]() -> base::Expected<std::filesystem::path, std::string> {
    auto dir = resolve_config_dir(app.env().env, identifier);
    if (!dir) return base::fail(dir.error().message);
    return *dir;
  };
  env.log = [app](std::string line) { app.log(std::move(line)); };
  // Stores a pointer into the application's environment, so the env must not outlive the app's
  // clock.
  env.clock = &app.env().clock_ref();
  return env;
}

DictationCommandDeps app_dictation_command_deps(const AppHandle& app) {
  DictationCommandDeps deps;
  // One log sink is shared by the cable install and the dictation setup.
  LogSink log = [app](std::string line) { app.log(std::move(line)); };
  const std::string identifier = app.has_shell() ? app.shell().context().config.identifier : std::string();

  deps.permissions = app_voice_permissions_env(app);

  // Copied by value into the cable deps and the wetype hooks below.
  windows::ProgramEnv programs;
  programs.world = &app.env().world_ref();
  programs.env = app.env().env;

  deps.cable.identifier = identifier;
  deps.cable.components = app_component_access();
  deps.cable.programs = programs;
  deps.cable.log = log;

  voice::DictationSetupDeps setup;
  // Looked up on each call, so it returns null until the application state exists and picks the
  // platform up once it does.
  setup.platform = [app]() -> std::shared_ptr<PlatformBackend> {
    std::shared_ptr<AppState> state = app.state();
    return state ? state->platform : nullptr;
  };
  // A copy of the current settings store, or nullopt before the state exists.
  setup.settings_store = [app]() -> std::optional<settings::SettingsStore> {
    std::shared_ptr<AppState> state = app.state();
    if (!state) return std::nullopt;
    return state->settings;
  };
  setup.com_probe = [] { return windows::com_probe(); };
  setup.list_capture_endpoints = [app] { return windows::list_capture_endpoints(app.env().world_ref()); };
  setup.is_wetype_installed = [programs] { return windows::is_wetype_installed(programs); };
  setup.install_wetype = [programs] { return windows::install_wetype_package(programs); };
  // Copies deps.cable, so it must come after the cable fields are filled above.
  setup.cable = deps.cable;
  setup.application_id = identifier;
  setup.env = app.env().env;
  setup.clock = &app.env().clock_ref();
  setup.log = log;
  // Shared so the remote_dictation_setup handler reaches the same instance on every call.
  deps.dictation = std::make_shared<voice::DictationSetup>(std::move(setup));
  return deps;
}

}  // namespace quelto::app::commands
