/*
 * Fills the dependency bundles the button-map request handler uses, each a set of callbacks that
 * capture the AppHandle, settings store or platform by value. app_button_map_request_deps builds
 * the voice, document and key-preset bundles once. It shares them through shared_ptrs captured by
 * its handler callbacks. run_button_map_request_loop builds that bundle once and hands the handler
 * to a RequestExchange over the shared data folder. It returns when the exchange's run returns.
 */
#include "app/button_map_requests.h"

#include <utility>

#include "app/commands/dictation_commands.h"
#include "app/data_dirs.h"
#include "app/integrations/vox3_presets.h"
#include "app/profiles/request_exchange.h"
#include "app/profiles/scene_service.h"
#include "app/remote_profile_wiring.h"
#include "app/settings/feature_module_change.h"
#include "app/settings/feature_modules.h"
#include "app/settings/launch_at_login.h"
#include "app/voice/dictation_setup.h"
#include "app/voice/local_voice.h"
#include "app/voice/voice_permissions.h"
#include "base/build_info.h"
#include "quelto-windows/apps/app_launcher.h"
#include "quelto-windows/input/document_control.h"

namespace quelto::app {

namespace {

model::Modules stored_modules() {
  // Returns a copy of the stored modules taken inside with_stored, so callers keep no reference
  // into the shared state.
  return settings::feature_module_state().with_stored([](const model::Modules& m) { return m; });
}

}  // namespace

voice::VoiceControlDeps app_voice_control_deps(const AppHandle& app, const settings::SettingsStore& store) {
  voice::VoiceControlDeps d;
  const voice::VoicePermissionsEnv permissions = commands::app_voice_permissions_env(app);
  // The permissions environment is computed once here, while the permissions themselves are
  // reloaded on each call.
  d.load_permissions = [permissions] { return voice::load_voice_permissions(permissions); };
  d.clock = &app.env().clock_ref();
  // The preset store is looked up afresh on every call, for both get and set.
  d.get_vox3_bindings = [app] { return integrations::get_vox3_bindings(integrations::app_vox3_preset_store(app)); };
  d.set_vox3_bindings = [app](const model::vox3::Bindings& bindings) {
    return integrations::set_vox3_bindings(integrations::app_vox3_preset_store(app), bindings);
  };
  d.app_version = [app] {
    // Without a shell, the version compiled into the build is used.
    return app.has_shell() ? app.shell().context().package.version : std::string(base::build_values::ver);
  };
  d.current_exe = []() -> std::optional<std::filesystem::path> {
    auto exe = settings::current_executable_path();
    // A failed executable lookup becomes nullopt rather than an error.
    if (!exe) return std::nullopt;
    return std::filesystem::path(*exe);
  };
  d.load_settings = [store] { return settings::load_settings_locked(store); };
  d.save_theme = [store](model::ThemePreference theme) { return settings::save_theme_preference(store, theme); };
  d.set_window_theme = [app](model::ThemePreference theme) {
    if (!app.has_shell()) return;
    // Only light and dark fix a theme. Any other preference passes nullopt, and without a shell
    // nothing is changed.
    std::optional<shell::Theme> fixed;
    if (theme == model::ThemePreference::light) fixed = shell::Theme::light;
    if (theme == model::ThemePreference::dark) fixed = shell::Theme::dark;
    app.shell().set_app_theme(fixed);
  };
  // False when there is no shell or when the shell's emit fails.
  d.emit = [app](std::string_view name, std::string_view json) { return app.has_shell() && app.shell().emit(name, json); };
  // The snapshot reads the stored modules, while current_modules asks the settings layer for the
  // modules in force.
  d.modules_snapshot = stored_modules;
  d.current_modules = [] { return settings::current_feature_modules(); };
  d.apply_modules = [](const model::Modules& requested) { return settings::change_feature_modules(requested); };
  d.microphone_status = [] { return voice::microphone_status_value(); };
  d.apply_microphone = [](const base::json::Value& request) { return voice::apply_microphone_request(request); };
  d.open_dictation_setup_page = [app] { return voice::open_dictation_setup_page(commands::app_open_page_deps(app)); };
  d.log = [app](std::string line) { app.log(std::move(line)); };
  return d;
}

profiles::DocumentControlDeps app_document_control_deps(const AppHandle& app,
                                                        std::shared_ptr<PlatformBackend> platform) {
  profiles::DocumentControlDeps d;
  d.modules = stored_modules;
  const voice::VoicePermissionsEnv permissions = commands::app_voice_permissions_env(app);
  d.load_permissions = [permissions] { return voice::load_voice_permissions(permissions); };
  d.find_foreground_document_window = [app] { return windows::find_foreground_document_window(app.env().world_ref()); };
  d.check_shortcut_allowed = [](std::vector<model::KeyCode> keys) {
    return windows::check_document_shortcut_allowed(std::move(keys));
  };
  d.check_input_idle = [app](const model::DocumentContext& context) {
    return windows::check_document_input_idle(context, app.env().world_ref());
  };
  d.platform = std::move(platform);
  d.clock = &app.env().clock_ref();
  d.log = [app](std::string line) { app.log(std::move(line)); };
  return d;
}

profiles::ButtonMapRequestDeps app_button_map_request_deps(const AppHandle& app,
                                                           std::shared_ptr<PlatformBackend> platform,
                                                           settings::SettingsStore store) {
  profiles::ButtonMapRequestDeps d;
  // Copied rather than moved, because the document and key-preset bundles below use `platform`
  // again.
  d.platform = platform;
  d.store = store;
  d.clock = &app.env().clock_ref();
  d.log = [app](std::string line) { app.log(std::move(line)); };
  d.resolve_open_app_target = [app](std::string_view target, const std::vector<model::CustomAppPick>& applications) {
    windows::AppsEnv env;
    env.world = &app.env().world_ref();
    env.clock = &app.env().clock_ref();
    env.log = [app](std::string line) { app.log(std::move(line)); };
    return windows::resolve_open_app_target(target, applications, env);
  };
  // Built once and shared. The handler's capture keeps the bundle alive as long as any copy of
  // `d`.
  auto voice_deps = std::make_shared<const voice::VoiceControlDeps>(app_voice_control_deps(app, store));
  d.software_control = [voice_deps](const base::json::Value& request) {
    return voice::handle_voice_control_request(*voice_deps, request);
  };
  // Uses the same platform, now shared by this bundle, the request deps and the presets.
  auto document_deps = std::make_shared<const profiles::DocumentControlDeps>(app_document_control_deps(app, platform));
  d.document_control = [document_deps](const profiles::RequestContext& context, const base::json::Value& request) {
    return profiles::handle_document_control(context, request, *document_deps);
  };
  d.save_remote_profile = [app](std::string_view model_id, std::uint64_t expected, model::Profile profile) {
    return profiles::save_remote_profile(app, std::string(model_id), expected, std::move(profile));
  };
  // Unlike the other bundles this one is not const, yet it is likewise built once and shared by
  // every call.
  auto presets = std::make_shared<profiles::KeyPresetDeps>(app_key_preset_deps(app, platform));
  d.apply_key_preset = [presets](const profiles::KeyPresetRequest& request,
                                 std::optional<profiles::KeyPresetBinding> binding) {
    return profiles::apply_key_preset(request, std::move(binding), *presets);
  };
  return d;
}

void run_button_map_request_loop(const AppHandle& app, std::shared_ptr<PlatformBackend> platform,
                                 settings::SettingsStore store, const base::StopToken& stop) {
  // The deps are built once and live for the whole loop, shared by every request the exchange
  // handles.
  auto deps = std::make_shared<const profiles::ButtonMapRequestDeps>(
      app_button_map_request_deps(app, std::move(platform), std::move(store)));
  profiles::RequestExchangeDeps exchange;
  // Requests are exchanged in the shared data folder of the app's environment.
  exchange.folder = shared_data_dir_for(app.env().env);
  exchange.handle = [deps](std::string_view request) { return profiles::handle_button_map_request(request, *deps); };
  exchange.clock = &app.env().clock_ref();
  exchange.log = [app](std::string line) { app.log(std::move(line)); };
  // The exchange is a temporary given the stop token; this function returns when its run does.
  profiles::RequestExchange(std::move(exchange)).run(stop);
}

}  // namespace quelto::app
