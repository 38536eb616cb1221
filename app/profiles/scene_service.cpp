#include "app/profiles/scene_service.h"

#include <memory>
#include <variant>

#include "app/app_state.h"
#include "app/profiles/bindings_check.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/profile_validation.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "quelto-model/link_state.h"

namespace quelto::app::profiles {

namespace detail {
SceneSwitchLock& scene_switch_lock() {
  static auto* lock = new SceneSwitchLock;  // never destroyed: the detached watcher may outlive exit
  return *lock;
}
}  // namespace detail

void reset_scene_switch_lock_for_tests() { detail::mend_breakable_lock(detail::scene_switch_lock()); }

base::Expected<SceneContext, std::string> scene_context(const AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state || !state->platform) return base::fail(std::string("the application state is not ready"));
  AppHandle copy = app;
  std::shared_ptr<services::IntegrationsService> integrations = app.env().services.integrations;
  return SceneContext{
      .platform = state->platform,
      .store = state->settings,
      .log = [copy](std::string line) { copy.log(std::move(line)); },
      .vox3_recording = [integrations] { return integrations && integrations->is_vox3_recording(); }};
}

bool scene_switch_allowed(const SceneContext& context) {
  if (context.vox3_recording && context.vox3_recording()) return false;
  if (!context.platform) return false;
  if (!context.platform->raw_input_snapshot().active_buttons.empty()) return false;
  return !model::is_voice_in_progress_phase(context.platform->connection_snapshot().phase);
}

base::Expected<model::ProfileSnapshot, std::string> get_remote_profile(const settings::SettingsStore& store,
                                                                       std::string_view model) {
  if (auto loaded = load_active_mappings(store); !loaded) return base::fail(std::move(loaded.error()));
  return remote_profile_snapshot(configuration_folder(store), model);
}

namespace {

using SnapshotResult = base::Expected<model::ProfileSnapshot, std::string>;

const model::Scene* stored_scene_by_id(const model::Profile& profile, std::string_view id) {
  for (const model::Scene& s : profile.scenes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// A change of the live bindings, decided under the scene switching lock and handed to the
// engine once the lock is released.
struct LiveSwitch {
  model::RemoteModel engine;
  model::ButtonMappings bindings;
  SceneCompletion commit;
  std::filesystem::path folder;
};

// What the locked part of a save comes to: its outcome, or the engine's part still to run.
using SaveDecision = std::variant<SnapshotResult, LiveSwitch>;

// The save's steps after validation, under the scene switching lock.
SaveDecision save_locked(const SceneContext& context, const std::string& model, std::uint64_t expected,
                         model::Profile profile, PreCommitCheck check) {
  if (!scene_switch_allowed(context)) return base::fail(std::string(kReleaseButtonsFirst));
  const std::filesystem::path folder = configuration_folder(context.store);
  auto snapshot = remote_profile_snapshot(folder, model);
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  const bool active = snapshot->active_model == model;
  if (check && !active) return base::fail(std::string("当前遥控器正在切换，请稍后重试"));
  if (auto normalized = normalize_profile(profile, snapshot->profile); !normalized) {
    return base::fail(std::move(normalized.error()));
  }

  if (model == "vox3" || !active) {
    // Not the live profile: stored directly. Its bindings go to its engine only when that
    // engine is not the one the active model's bindings live in, which they would replace.
    model::ButtonMappings bindings = validated_scene(profile);
    auto committed = commit_profile(folder, model, expected, std::move(profile), false);
    if (!committed) return base::fail(std::move(committed.error()));
    if (model != "vox3" && !shares_engine(model, snapshot->active_model)) {
      context.platform->update_button_mappings(engine_model_for(model), std::move(bindings));
    }
    return committed;
  }

  const model::Scene* stored = stored_scene_by_id(snapshot->profile, snapshot->profile.active_scene);
  if (stored != nullptr && stored->mappings == validated_scene(profile)) {
    // The engine holds these bindings already.
    if (check) {
      if (auto passed = check(); !passed) return base::fail(std::move(passed.error()));
    }
    return commit_profile(folder, model, expected, std::move(profile), true);
  }

  // The live bindings change: the engine commits the profile before it installs them, so
  // both change together or neither does. The commit is refused when the revision or the
  // active model moved on after this decision, so the engine's round trip need not hold
  // the lock: a save or tick decided meanwhile on the same revision loses instead.
  model::ButtonMappings bindings = validated_scene(profile);
  using Pending = std::pair<model::Profile, PreCommitCheck>;
  SceneCompletion commit = one_shot_completion(
      Pending(std::move(profile), std::move(check)),
      [folder, model, expected](Pending pending) -> MessageResult<void> {
        auto& [next, pre] = pending;
        if (pre) {
          if (auto passed = pre(); !passed) return base::fail(std::move(passed.error()));
        }
        auto committed = commit_profile(folder, model, expected, std::move(next), true);
        if (!committed) return base::fail(std::move(committed.error()));
        return {};
      },
      kSceneServiceBusy);
  return LiveSwitch{.engine = engine_model_for(model),
                    .bindings = std::move(bindings),
                    .commit = std::move(commit),
                    .folder = folder};
}

SnapshotResult run_live_switch(const SceneContext& context, const std::string& model, LiveSwitch live) {
  if (auto applied = context.platform->apply_scene_for_model(live.engine, std::move(live.bindings),
                                                             std::move(live.commit));
      !applied) {
    return base::fail(std::move(applied.error()));
  }
  return remote_profile_snapshot(live.folder, model);
}

}  // namespace

SnapshotResult save_remote_profile(const SceneContext& context, std::string model, std::uint64_t expected,
                                   model::Profile profile, PreCommitCheck check) {
  for (model::Scene& scene : profile.scenes) {
    auto checked = check_bindings(std::move(scene.mappings));
    if (!checked) return base::fail(std::move(checked.error()));
    scene.mappings = std::move(*checked);
  }
  if (auto valid = validate_profile(profile); !valid) return base::fail(std::move(valid.error()));
  if (!context.platform) return base::fail(std::string("the application state is not ready"));

  std::optional<SaveDecision> decided;
  try {
    decided = with_scene_switch(
        [&] { return save_locked(context, model, expected, std::move(profile), std::move(check)); }, context.log);
  } catch (...) {
    // The lock is broken now; this save and every later one are refused.
    return base::fail(std::string(kSceneServiceBusy));
  }
  if (!decided) return base::fail(std::string(kSceneServiceBusy));

  SnapshotResult result = base::fail(std::string(kSceneServiceBusy));
  if (auto* live = std::get_if<LiveSwitch>(&*decided)) {
    try {
      result = run_live_switch(context, model, std::move(*live));
    } catch (...) {
      // Outside the lock: a fault of the engine's round trip fails this save only.
      if (context.log) {
        context.log("remote_profile source=explicit model=" + model +
                    " result=failed reason=internal_fault detail=" + detail::current_exception_text());
      }
      return base::fail(std::string(kSceneServiceBusy));
    }
  } else {
    result = std::move(std::get<SnapshotResult>(*decided));
  }
  if (result && context.log) {
    context.log("remote_profile source=explicit model=" + model +
                " revision=" + std::to_string(result->profile.revision) + " result=saved");
  }
  return result;
}

SnapshotResult save_remote_profile(const AppHandle& app, std::string model, std::uint64_t expected,
                                   model::Profile profile, PreCommitCheck check) {
  auto context = scene_context(app);
  if (!context) return base::fail(std::move(context.error()));
  return save_remote_profile(*context, std::move(model), expected, std::move(profile), std::move(check));
}

}  // namespace quelto::app::profiles
