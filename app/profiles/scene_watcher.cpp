#include "app/profiles/scene_watcher.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/remote_profile_steps.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "app/settings/side_files.h"
#include "app/shutdown.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "quelto-model/link_state.h"

namespace quelto::app::profiles {
namespace {

constexpr auto kWatcherPeriod = std::chrono::seconds(1);

bool watcher_handles_model(model::RemoteModel m) {
  return m == model::RemoteModel::rc001 || m == model::RemoteModel::rc003 || m == model::RemoteModel::g10;
}

ForegroundSample watcher_foreground_sample(const decltype(SceneWatcherDeps::read_foreground)& read_foreground) {
  if (!read_foreground) return std::nullopt;
  auto read = read_foreground();
  if (!read) return std::nullopt;
  return std::move(*read);
}

// What a rule-driven switch hands to the engine inside its commit check.
struct PendingSwitch {
  std::filesystem::path folder;
  model::Profile changed;
  ForegroundSample first_sample;
  std::shared_ptr<PlatformBackend> platform;
  std::function<base::Expected<windows::ForegroundApp, std::string>()> read_foreground;
  std::string model_id;
  std::uint64_t generation = 0;
  std::uint64_t expected_revision = 0;
  model::RemoteModel model = model::RemoteModel::unknown;
};

// Run by the engine on its thread, after it accepted the bindings and before it installs
// them: the switch is stored only when the connection and the foreground are still those
// the tick decided on.
MessageResult<void> scene_switch_commit_check(PendingSwitch pending) {
  const model::ConnectionSnapshot now = pending.platform->connection_snapshot();
  const bool same_link = now.generation == pending.generation && now.remote_model == pending.model &&
                         model::is_connected_phase(now.phase);
  const ForegroundSample third = watcher_foreground_sample(pending.read_foreground);
  if (!same_link || third != pending.first_sample) return base::fail(std::string(kSceneConditionsChanged));
  auto committed = commit_profile(pending.folder, pending.model_id, pending.expected_revision,
                                  std::move(pending.changed), true);
  if (!committed) return base::fail(std::move(committed.error()));
  return {};
}

}  // namespace

struct SceneWatcher::EngineStep {
  enum class Kind { activation, scene_switch };
  Kind kind = Kind::activation;
  model::RemoteModel model = model::RemoteModel::unknown;
  model::ButtonMappings bindings;
  SceneCompletion commit;
  // For a scene switch: what the tick logs, emits and publishes once the engine answered.
  std::string model_id;
  std::string source;
  std::optional<std::string> new_label;
  bool return_key_unavailable = false;
  std::optional<std::uint8_t> battery_level;
};

SceneWatcher::Next SceneWatcher::tick(const SceneWatcherDeps& deps) {
  // Two rounds at most: an activation, then the steps for the now active model.
  for (int round = 0; round < 2; ++round) {
    std::optional<std::optional<EngineStep>> decided;
    try {
      decided = with_scene_switch([&] { return tick_locked(deps); }, deps.context.log);
    } catch (...) {
      // An internal fault broke the lock: saves answer "场景服务繁忙" and the watcher ends.
      return Next::stop;
    }
    if (!decided) return Next::stop;
    if (!*decided) return Next::go_on;
    EngineStep& step = **decided;
    bool applied = false;
    try {
      applied = deps.context.platform->apply_scene_for_model(step.model, std::move(step.bindings), std::move(step.commit))
                    .has_value();
    } catch (...) {
      // Outside the lock, so nothing is broken; the watcher ends all the same.
      if (deps.context.log) {
        deps.context.log("remote_profile source=watcher result=failed reason=internal_fault detail=" +
                         detail::current_exception_text());
      }
      return Next::stop;
    }
    if (step.kind == EngineStep::Kind::scene_switch) {
      finish_switch(deps, step, applied);
      return Next::go_on;
    }
    if (!applied) return Next::go_on;  // a refused activation ends the tick
  }
  return Next::go_on;
}

void SceneWatcher::finish_switch(const SceneWatcherDeps& deps, const EngineStep& step, bool switched) {
  if (deps.context.log) {
    deps.context.log("remote_profile source=" + step.source + " model=" + step.model_id +
                     " result=" + (switched ? "switched" : "deferred"));
  }
  if (!switched) return;
  if (deps.emit_switched) deps.emit_switched(step.model_id);
  publish_scene_status(deps.status, status_cache_, step.new_label, step.return_key_unavailable, step.battery_level);
}

void SceneWatcher::restore_g10_helper(const SceneWatcherDeps& deps) {
  PlatformBackend& platform = *deps.context.platform;
  if (g10_restore_handled_ || !platform.model_connected(model::RemoteModel::g10)) return;
  if (!settings::read_g10_restore_flag(deps.context.store)) return;  // asked again next tick
  if (!platform.g10_helper_status().running && deps.restore_g10_helper) {
    deps.restore_g10_helper(deps.context.store, deps.context.platform);
  }
  g10_restore_handled_ = true;
}

std::optional<SceneWatcher::EngineStep> SceneWatcher::tick_locked(const SceneWatcherDeps& deps) {
  const std::shared_ptr<PlatformBackend>& platform = deps.context.platform;
  restore_g10_helper(deps);

  const model::ConnectionSnapshot link = platform->connection_snapshot();
  if (!model::is_connected_phase(link.phase) || !watcher_handles_model(link.remote_model)) {
    publish_scene_status(deps.status, status_cache_, std::nullopt, false, std::nullopt);
    return std::nullopt;
  }
  if (!scene_switch_allowed(deps.context)) return std::nullopt;

  const std::filesystem::path folder = configuration_folder(deps.context.store);
  const std::string model_id(model::wire_name(link.remote_model));
  auto snapshot = remote_profile_snapshot(folder, model_id);
  if (!snapshot) return std::nullopt;
  model::Profile& profile = snapshot->profile;

  if (snapshot->active_model != model_id) {
    // The connected model becomes the active one: its engine gets its current scene and
    // the engine's commit check stores the activation, as long as the profile is still at
    // the revision that scene was read at (a save may come in before the engine runs it).
    const std::uint64_t read_revision = profile.revision;
    EngineStep activation;
    activation.kind = EngineStep::Kind::activation;
    activation.model = link.remote_model;
    activation.bindings = validated_scene(profile);
    activation.commit = [folder, model_id, read_revision]() -> MessageResult<void> {
      return apply_scene_mapping(folder, model_id, read_revision);
    };
    return activation;
  }

  const bool return_key_unavailable =
      link.remote_model != model::RemoteModel::g10 && platform->enhanced_helper_status().phase == "failed";
  publish_scene_status(deps.status, status_cache_, active_scene_label(profile), return_key_unavailable,
                       link.battery_level);

  bool any_enabled = false;
  for (const model::Rule& r : profile.rules) any_enabled = any_enabled || r.enabled;
  if (profile.locked || !any_enabled) return std::nullopt;

  const ForegroundSample first = watcher_foreground_sample(deps.read_foreground);
  const std::string_view exe = first ? std::string_view(first->process) : std::string_view();
  const std::string_view window_class = first ? std::string_view(first->class_name) : std::string_view();
  const std::string source = first ? "foreground" : "foreground_unavailable";
  const std::optional<std::string_view> target = scene_for_foreground(profile, exe, window_class);
  if (!target || *target == profile.active_scene) return std::nullopt;
  const std::string target_id(*target);

  // The foreground is still changing.
  if (watcher_foreground_sample(deps.read_foreground) != first) return std::nullopt;
  if (!scene_switch_allowed(deps.context)) return std::nullopt;

  const model::Profile read = profile;
  profile.active_scene = target_id;
  if (auto normalized = normalize_profile(profile, read); !normalized) return std::nullopt;
  const std::optional<std::string> new_label = active_scene_label(profile);
  model::ButtonMappings bindings = validated_scene(profile);

  PendingSwitch pending{.folder = folder,
                        .changed = std::move(profile),
                        .first_sample = first,
                        .platform = platform,
                        .read_foreground = deps.read_foreground,
                        .model_id = model_id,
                        .generation = link.generation,
                        .expected_revision = read.revision,
                        .model = link.remote_model};
  return EngineStep{
      .kind = EngineStep::Kind::scene_switch,
      .model = link.remote_model,
      .bindings = std::move(bindings),
      .commit = one_shot_completion(std::move(pending), scene_switch_commit_check, kSceneConditionsChanged),
      .model_id = model_id,
      .source = source,
      .new_label = new_label,
      .return_key_unavailable = return_key_unavailable,
      .battery_level = link.battery_level};
}

namespace {

// The deps of one tick over the application state of the moment; none before setup
// registered it.
std::optional<SceneWatcherDeps> watcher_deps(const AppHandle& app) {
  auto context = scene_context(app);
  if (!context) return std::nullopt;
  SceneWatcherDeps deps;
  deps.context = std::move(*context);
  winport::World* world = &app.env().world_ref();
  deps.read_foreground = [world] { return windows::read_foreground_app(*world); };
  deps.emit_switched = [app](std::string_view model_id) {
    if (!app.has_shell()) return;
    std::string payload;
    base::json::append_string_literal(payload, model_id);
    (void)app.shell().emit(kProfileSwitchedEvent, payload);
  };
  deps.status = scene_status_outputs(app);
  deps.restore_g10_helper = [app](settings::SettingsStore store, std::shared_ptr<PlatformBackend> platform) {
    // A refused thread throws out of the tick: the watcher ends with its lock broken.
    auto started = base::spawn_detached([app, store = std::move(store), platform = std::move(platform)]() mutable {
      app.env().services.key_input->restore_g10_keys_helper(app, std::move(store), std::move(platform));
    });
    if (!started) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  return deps;
}

}  // namespace

void scene_watcher_loop(const AppHandle& app) {
  SceneWatcher watcher;
  base::Clock& clock = app.env().clock_ref();
  for (;;) {
    if (app_exiting()) return;
    clock.sleep_for(kWatcherPeriod);
    std::optional<SceneWatcherDeps> deps = watcher_deps(app);
    if (!deps) return;  // setup registers the state before it starts the watcher
    if (watcher.tick(*deps) == SceneWatcher::Next::stop) return;
  }
}

base::Result<void> spawn_scene_foreground_thread(const AppHandle& app) {
  return base::spawn_detached([app] { scene_watcher_loop(app); });
}

}  // namespace quelto::app::profiles
