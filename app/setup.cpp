/*
 * Drives the one-time start-up that turns the shell into the running application. A temporary
 * Setup borrows the application handle, its environment and services for a single run(), which
 * walks a fixed sequence of steps. Some failures end start-up through fatal(), which logs the
 * setup failure line before returning an error: the configuration folder, feature modules, tray,
 * and several thread spawns. Settings, mappings, bindings and device restores log and fall back
 * instead. The platform backend started here is shared by the mapping installers, worker threads
 * and the managed AppState. The free helpers turn identifiers, model names and error kinds into
 * paths, engine models and reason words.
 */
#include "app/setup.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/data_dirs.h"
#include "app/lifecycle.h"
#include "app/platform/launcher_handlers.h"
#include "app/services/not_available.h"
#include "app/settings/side_files.h"
#include "app/shutdown.h"
#include "app/tray.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "winport/shell.h"

namespace quelto::app {
namespace {

using quelto::model::RemoteModel;

// The settings file sits directly in the configuration folder, so the store path is
// <roaming>/<identifier>/settings.json.
constexpr const char* kSettingsFileName = "settings.json";
// Eleven bytes long, which is why is_standalone_identifier checks for a size of at least 11.
constexpr std::string_view kStandaloneSuffix = ".standalone";
// The autostart thread waits this long on its stop token before starting the assistant, so the
// autostart never runs during setup and a shutdown within these five seconds cancels it.
constexpr auto kAssistantAutostartDelay = std::chrono::seconds(5);

// Holds references to the handle and its environment only while run() executes; setup_app builds
// it as a temporary, so anything a thread keeps must be copied out, as the lambdas below do with
// AppHandle.
class Setup {
 public:
  // The identifier is copied into an owned string here, so later steps do not reread the shell's
  // configuration.
  explicit Setup(const AppHandle& app)
      : app_(app),
        env_(app.env()),
        sv_(env_.services),
        shell_(app.shell()),
        identifier_(shell_.context().config.identifier) {}

  base::Result<void> run();

 private:
  // Logs the setup failure line built from code and reason, then returns an error carrying
  // message; every step that ends start-up goes through here, so the failure always leaves its
  // line.
  base::Result<void> fatal(std::string_view code, std::string_view reason, std::string message) {
    app_.log(setup_failed_line(code, reason));
    return base::fail(0, std::move(message));
  }
  // Thread refusals share the error code thread_spawn_failed; `which` becomes the reason word and
  // the OS message becomes the error text.
  base::Result<void> thread_refused(std::string_view which, const base::Error& error) {
    return fatal("thread_spawn_failed", which, "failed to spawn thread: " + base::os_error_message(error));
  }

  model::AppSettings load_settings(const settings::SettingsStore& store);
  void sync_launch_at_login(bool enabled);
  quelto::model::ButtonMappings load_button_mappings(const settings::SettingsStore& store);
  void install_mappings(PlatformBackend& platform, const std::filesystem::path& folder,
                        const quelto::model::ButtonMappings& mappings);
  void apply_q5_bindings(const settings::SettingsStore& store);
  void restore_saved_devices(PlatformBackend& platform, const model::AppSettings& settings);
  void restore_voice_hold_hotkey(PlatformBackend& platform, const settings::SettingsStore& store);

  const AppHandle& app_;
  const AppEnv& env_;
  const services::Services& sv_;
  shell::Shell& shell_;
  const std::string identifier_;
};

// Order matters: feature modules load before the VOX3 check reads them, the platform starts before
// mappings and devices are handed to it, and the state is managed before the assistant workers are
// added through app_.state().
base::Result<void> Setup::run() {
  // Configuration folder and feature modules: neither may fail.
  auto config_dir = resolve_config_dir(env_.env, identifier_);
  // A missing roaming application-data folder ends start-up before anything else is created.
  if (!config_dir) return fatal("config_dir_unavailable", "roaming_app_data_unavailable", config_dir.error().message);
  // The flag steers feature-module loading and the legacy migration below, and is also stored on
  // the settings store.
  const bool standalone = is_standalone_identifier(identifier_);
  if (auto loaded = sv_.settings->load_feature_modules(*config_dir, standalone); !loaded) {
    return fatal("feature_modules_load_failed", feature_modules_failure_reason(loaded.error().kind),
                 loaded.error().message);
  }
  // Assistant power and the MCP bridge restore: started or read for their own sake; their
  // outcome is theirs.
  (void)sv_.assistant->load_assistant_power();
  (void)sv_.integrations->start_restore_mcp_bridge();
  // Start line.
  app_.log(std::string("app_lifecycle event=") + kDesktopShellName + "_setup phase=started result=passed");
  // Tray.
  if (auto tray = create_tray(app_); !tray) {
    // tray_failure_reason maps icon_missing to app_icon_missing and every other kind to
    // tray_registration_failed.
    return fatal("tray_create_failed", tray_failure_reason(tray.error().kind), tray.error().message);
  }
  // Settings path.
  auto settings_dir = resolve_config_dir(env_.env, identifier_);
  // Resolved again from the environment; a failure ends start-up with the same code and reason as
  // the first resolution.
  if (!settings_dir) {
    return fatal("config_dir_unavailable", "roaming_app_data_unavailable", settings_dir.error().message);
  }
  // For example, identifier "quelto.standalone" gives <roaming>/quelto.standalone/settings.json.
  const std::filesystem::path settings_path = *settings_dir / kSettingsFileName;
  // Legacy configuration, standalone builds only.
  if (standalone) {
    // The migration's outcome is ignored, and a folder that fails to resolve here simply skips it.
    if (auto dir = resolve_config_dir(env_.env, identifier_))
      (void)sv_.settings->migrate_standalone_legacy_config(*dir);
  }
  // Application version and configuration folder: the set-once values the assistant
  // launcher reads.
  env_.startup_values->app_version.set(shell_.context().package.version);
  // Prefers the canonical form of the folder; if canonicalisation fails, for example because the
  // folder does not exist, the error is swallowed and the plain parent path is stored instead.
  if (settings_path.has_parent_path()) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(settings_path.parent_path(), ec);
    env_.startup_values->app_config_dir.set(ec ? settings_path.parent_path() : canonical);
  }
  // Official binding.
  if (!sv_.integrations->official_binding_startup(app_)) app_.log("official_binding context_unavailable");
  // Settings store, application settings and launch at login.
  settings::SettingsStore store = sv_.settings->open_settings_store(settings_path);
  store.standalone = standalone;
  // load_settings always returns settings: a read or parse error yields defaults, so launch at
  // login and the device restores below always have values to use.
  const model::AppSettings settings = load_settings(store);
  sync_launch_at_login(settings.launch_at_login);
  // Radio recovery and the platform core: it starts before anything is handed to it.
  (void)sv_.platform_core->prepare_radio_recovery();
  // The shared pointer is handed to the listeners and worker threads and then to the managed
  // state, through which the shutdown reaches the platform.
  std::shared_ptr<PlatformBackend> platform = sv_.platform_core->start_windows_platform();
  // Button mappings: each engine's scene, then the mappings file.
  const quelto::model::ButtonMappings mappings = load_button_mappings(store);
  // settings_path always ends in a file name, so the "." fallback only completes the expression.
  const std::filesystem::path settings_folder =
      settings_path.has_parent_path() ? settings_path.parent_path() : std::filesystem::path(".");
  // Gets the mappings loaded above, or the empty defaults if they failed to load.
  install_mappings(*platform, settings_folder, mappings);
  // Q5 bindings, saved devices, multi-remote settings and the voice-hold chord.
  apply_q5_bindings(store);
  restore_saved_devices(*platform, settings);
  // The pool's saved mode and remotes are read, but the pool always starts with one remote
  // and multi-connection mode off, so nothing of the file is applied.
  (void)settings::load_multi_remote_settings(store);
  restore_voice_hold_hotkey(*platform, store);
  // Button event listeners.
  (void)sv_.profiles->register_button_event_listeners(platform, app_);
  // Alarm confirmation: an absent subsystem starts no thread; a thread the system refuses
  // ends start-up.
  if (auto alarm = sv_.integrations->spawn_alarm_confirmation_thread(app_);
      !alarm && !services::is_not_available(alarm.error())) {
    return thread_refused("alarm_confirmation_thread_refused", alarm.error());
  }
  // Shortcut capture, voice-session hooks, raw-input supervisor, button-map requests: these
  // threads get their own copies and never look the state up.
  spawn_shortcut_capture_thread(app_);
  install_voice_session_hooks(app_);
  // The state is created but not yet managed, so the workers spawned next are added to it before
  // anything can look it up.
  auto state = std::make_shared<AppState>();
  // A thread the system refuses is left out: the run goes on without that worker.
  if (auto supervisor = spawn_raw_input_supervisor(app_, platform)) state->platform_workers.add(std::move(*supervisor));
  if (auto requests = spawn_button_map_request_thread(app_, platform, store)) {
    state->platform_workers.add(std::move(*requests));
  }
  // Application state: from here on it can be looked up.
  state->platform = platform;
  state->settings = store;
  // After this, app_.state() returns this state; the assistant blocks below and the shutdown
  // depend on that.
  app_.manage(std::move(state));
  // Local voice, scene foreground watcher, capsule owner, enhanced keys.
  (void)sv_.voice->start_local_voice(app_);
  // The scene watcher: a thread the system refuses ends start-up.
  if (auto watcher = sv_.profiles->spawn_scene_foreground_thread(app_); !watcher) {
    // Unlike thread_refused, the watcher's error is already text and is appended as is.
    return fatal("thread_spawn_failed", "scene_watcher_thread_refused", "failed to spawn thread: " + watcher.error());
  }
  // A failure to record the capsule owner is only logged; start-up continues.
  if (auto owner = sv_.assistant->record_capsule_owner(app_); !owner) {
    app_.log("ai_capsule startup_failed " + owner.error());
  }
  (void)sv_.key_input->restore_enhanced_keys_at_launch(app_);
  // VOX3 guard, with its module on.
  if (sv_.settings->current_feature_modules().vox3) {
    // Copied so the detached thread keeps its own handle once Setup is gone.
    AppHandle app = app_;
    auto started = base::spawn_detached([app] {
      if (auto guard = app.env().services.integrations->start_vox3_guard(app); !guard) {
        app.log("vox3 startup_failed " + guard.error());
      }
    });
    // Only a refused spawn ends start-up; a failing guard is logged from inside the thread.
    if (!started) return thread_refused("vox3_thread_refused", started.error());
  }
  // TLS provider: the HTTP client (libcurl) brings its TLS backend with it; there is no
  // process-wide cryptography provider to install.
  // Assistant autostart (never during setup) and supervisor: the shutdown stops both.
  {
    AppHandle app = app_;
    auto started = base::spawn_stoppable("quelto-assistant-autostart", [app](base::StopToken stop) {
      // sleep_for returns false when the stop token fires before the delay ends, and the thread
      // then returns without starting the assistant.
      if (!stop.sleep_for(app.env().clock_ref(), kAssistantAutostartDelay)) return;
      (void)app.env().services.assistant->start_assistant_autostart(app, stop);
    });
    if (!started) return thread_refused("assistant_autostart_thread_refused", started.error());
    // Registered in assistant_workers so platform_shutdown can stop and join it within
    // kAssistantWorkerStopLimit.
    app_.state()->assistant_workers.add(std::move(*started));
  }
  {
    AppHandle app = app_;
    auto started = base::spawn_stoppable("quelto-assistant-supervisor", [app](base::StopToken stop) {
      // The stop token is passed on to the loop; the thread is joined with the autostart one
      // during shutdown.
      app.env().services.assistant->assistant_supervisor_loop(app, stop);
    });
    if (!started) return thread_refused("assistant_supervisor_thread_refused", started.error());
    app_.state()->assistant_workers.add(std::move(*started));
  }
  // Graceful-exit listener and the launcher's host callbacks.
  spawn_graceful_exit_listener(app_);
  install_host_callbacks(app_);
  // Host callbacks are installed just above, before the launcher handlers are connected to them.
  connect_launcher_handlers(*app_.env().host_callbacks);
  // Completion line.
  app_.log(std::string("app_lifecycle event=") + kDesktopShellName +
           "_setup phase=completed terminal_result=passed window_created=true state_managed=true");
  // The completion line is logged only on this path; every early return has logged a failure line
  // instead.
  return {};
}

// On success, logs and moves the loaded settings out; on failure, logs a defaults_applied line,
// reports the error and returns default-constructed settings.
model::AppSettings Setup::load_settings(const settings::SettingsStore& store) {
  auto loaded = sv_.settings->load_settings_locked(store);
  if (loaded) {
    app_.log("settings feature=application action=load phase=completed terminal_result=passed");
    return std::move(*loaded);
  }
  app_.log(
      "settings feature=application action=load phase=completed terminal_result=failed error_domain=settings "
      "error_code=parse_or_read_failed reason=defaults_applied retryable=true");
  app_.error_output(loaded.error());
  return model::AppSettings{};
}

void Setup::sync_launch_at_login(bool enabled) {
  // A registry failure is logged and reported, but start-up continues.
  if (auto synced = sv_.settings->apply_launch_at_login_registry(enabled); synced) {
    app_.log(
        std::string("startup feature=launch_at_login action=sync phase=completed terminal_result=passed enabled=") +
        (enabled ? "true" : "false"));
  } else {
    app_.log(
        "startup feature=launch_at_login action=sync phase=completed terminal_result=failed "
        "error_domain=windows_registry error_code=sync_failed reason=startup_preference_not_applied retryable=true");
    app_.error_output("同步开机自启动设置失败：" + synced.error());
  }
}

// Follows the same pattern as load_settings: a failure falls back to an empty ButtonMappings, and
// a successful load appends its summary to the log line.
quelto::model::ButtonMappings Setup::load_button_mappings(const settings::SettingsStore& store) {
  auto loaded = sv_.profiles->load_button_mappings_for_model(store);
  if (loaded) {
    app_.log("shortcut_settings feature=button_mapping action=load phase=completed terminal_result=passed " +
             loaded->summary);
    return std::move(loaded->mappings);
  }
  app_.log(
      "shortcut_settings feature=button_mapping action=load phase=completed terminal_result=failed "
      "error_domain=settings error_code=parse_or_read_failed reason=defaults_applied retryable=true");
  app_.error_output(loaded.error());
  return quelto::model::ButtonMappings{};  // enabled, no actions, no applications
}

void Setup::install_mappings(PlatformBackend& platform, const std::filesystem::path& folder,
                             const quelto::model::ButtonMappings& mappings) {
  // With no active scene found, the model defaults to "rc001".
  const std::string active_model = sv_.profiles->lookup_active_scene(folder).value_or("rc001");
  // Each engine first gets its profile's active scene ...
  for (const RemoteModel model : {xiaomi_model_for(active_model), RemoteModel::g10}) {
    if (auto scene = sv_.profiles->active_scene_mappings(folder, quelto::model::wire_name(model))) {
      platform.update_button_mappings(model, std::move(*scene));
    }
  }
  // ... then the active model's engine takes the mappings file, which wins.
  platform.update_button_mappings(active_engine_model_for(active_model), mappings);
}

void Setup::apply_q5_bindings(const settings::SettingsStore& store) {
  auto bindings = sv_.profiles->load_q5_store(store);
  // Short-circuits: a failed load skips the apply, and either failure logs result=failed
  // disabled=true.
  const bool applied = bindings && sv_.injection->apply_button_bindings(std::move(*bindings));
  app_.log(applied ? "q5_configuration action=startup result=ok"
                   : "q5_configuration action=startup result=failed disabled=true");
}

void Setup::restore_saved_devices(PlatformBackend& platform, const model::AppSettings& settings) {
  // Both the endpoint id and its name must be saved; with either missing, no restore is attempted.
  if (settings.audio_endpoint_id && settings.audio_endpoint_name) {
    auto restored = platform.restore_output_endpoint(*settings.audio_endpoint_id, *settings.audio_endpoint_name);
    if (!restored) {
      app_.log(
          "audio_endpoint action=restore phase=ipc_completed terminal_result=failed error_domain=platform "
          "error_code=restore_request_failed reason=platform_rejected retryable=true");
      app_.error_output("恢复已保存的音频端点失败：" + restored.error().display_text());
    }
  }
  if (settings.selected_remote_id) {
    // Only schedules the restore; a refusal is reported to error output, with no log line.
    if (auto scheduled = platform.schedule_saved_remote_restore(*settings.selected_remote_id); !scheduled) {
      app_.error_output("恢复已保存的小米语音遥控器失败：" + scheduled.error().display_text());
    }
  }
}

void Setup::restore_voice_hold_hotkey(PlatformBackend& platform, const settings::SettingsStore& store) {
  // A successful load holds an optional chord, and an empty one means the hotkey is disabled.
  auto loaded = sv_.settings->load_voice_hold_hotkey(store);
  if (!loaded) {
    app_.log(
        "shortcut_settings feature=voice_hold action=load phase=completed terminal_result=failed "
        "error_domain=settings error_code=parse_or_read_failed reason=disabled_fallback retryable=true");
    app_.error_output(loaded.error());
    // A failed load explicitly clears the hotkey rather than leaving any earlier value in place.
    platform.set_voice_hold_hotkey_value(std::nullopt);
    return;
  }
  // key_count is 0 when the chord is disabled; for example, a two-key chord logs enabled=true
  // key_count=2.
  const std::size_t keys = *loaded ? (*loaded)->keys.size() : 0;
  app_.log(std::string("shortcut_settings feature=voice_hold action=load phase=completed terminal_result=passed "
                       "enabled=") +
           (*loaded ? "true" : "false") + " key_count=" + std::to_string(keys));
  platform.set_voice_hold_hotkey_value(std::move(*loaded));
}

}  // namespace

// The temporary Setup is destroyed when run() returns; its result is the hook's result.
base::Result<void> setup_app(const AppHandle& app) { return Setup(app).run(); }

base::Result<std::filesystem::path> resolve_config_dir(const base::EnvLookup& env, std::string_view identifier) {
  auto roaming = winport::known_folder_roaming_app_data(env);
  // The known-folder error is passed through unchanged.
  if (!roaming) return base::fail(roaming.error());
  return *roaming / std::string(identifier);
}

bool is_standalone_identifier(std::string_view identifier) {
  // The size check is already implied by ends_with: ".standalone" alone (11 bytes) qualifies, as
  // does "x.standalone".
  return identifier.size() >= 11 && identifier.ends_with(kStandaloneSuffix);
}

RemoteModel xiaomi_model_for(std::string_view active_model) {
  // Any other name, including "g10", maps to rc001.
  return active_model == "rc003" ? RemoteModel::rc003 : RemoteModel::rc001;
}

RemoteModel active_engine_model_for(std::string_view active_model) {
  if (active_model == "rc003") return RemoteModel::rc003;
  if (active_model == "g10") return RemoteModel::g10;
  // Unrecognised names fall back to rc001.
  return RemoteModel::rc001;
}

// For example, code tray_create_failed with reason app_icon_missing yields
// "...error_code=tray_create_failed reason=app_icon_missing retryable=false".
std::string setup_failed_line(std::string_view error_code, std::string_view reason) {
  return std::string("app_lifecycle event=") + kDesktopShellName +
         "_setup phase=completed terminal_result=failed error_domain=setup error_code=" + std::string(error_code) +
         " reason=" + std::string(reason) + " retryable=false";
}

std::string_view feature_modules_failure_reason(settings::FeatureModulesLoadError::Kind kind) {
  using Kind = settings::FeatureModulesLoadError::Kind;
  switch (kind) {
    case Kind::invalid:
      return "invalid_feature_modules";
    case Kind::unreadable:
      return "feature_modules_unreadable";
    case Kind::folder_uncreatable:
      return "config_dir_uncreatable";
    case Kind::not_saved:
      // not_saved breaks out to the shared fallback reason, as does any value outside the listed
      // kinds.
      break;
  }
  return "feature_modules_unavailable";
}

std::string_view tray_failure_reason(TrayError::Kind kind) {
  switch (kind) {
    case TrayError::Kind::icon_missing:
      return "app_icon_missing";
    case TrayError::Kind::not_added:
      // not_added, like any unlisted kind, takes the shared fallback reason.
      break;
  }
  return "tray_registration_failed";
}

}  // namespace quelto::app
