#include "app/profiles/scene_service.h"

#include <memory>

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

model::RemoteModel engine_model_for(std::string_view model_id) {
  if (model_id == "rc003") return model::RemoteModel::rc003;
  if (model_id == "g10") return model::RemoteModel::g10;
  return model::RemoteModel::rc001;
}

bool shares_engine(std::string_view a, std::string_view b) { return (a == "g10") == (b == "g10"); }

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

// The save's steps after validation, under the scene switching lock.
SnapshotResult save_locked(const SceneContext& context, const std::string& model, std::uint64_t expected,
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
  // both change together or neither does.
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
  if (auto applied = context.platform->apply_scene_for_model(engine_model_for(model), std::move(bindings),
                                                             std::move(commit));
      !applied) {
    return base::fail(std::move(applied.error()));
  }
  return remote_profile_snapshot(folder, model);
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

  std::optional<SnapshotResult> saved;
  try {
    saved = with_scene_switch([&] {
      SnapshotResult result = save_locked(context, model, expected, std::move(profile), std::move(check));
      if (result && context.log) {
        context.log("remote_profile source=explicit model=" + model +
                    " revision=" + std::to_string(result->profile.revision) + " result=saved");
      }
      return result;
    });
  } catch (...) {
    // The lock is broken now; this save and every later one are refused.
    return base::fail(std::string(kSceneServiceBusy));
  }
  if (!saved) return base::fail(std::string(kSceneServiceBusy));
  return std::move(*saved);
}

SnapshotResult save_remote_profile(const AppHandle& app, std::string model, std::uint64_t expected,
                                   model::Profile profile, PreCommitCheck check) {
  auto context = scene_context(app);
  if (!context) return base::fail(std::move(context.error()));
  return save_remote_profile(*context, std::move(model), expected, std::move(profile), std::move(check));
}

}  // namespace quelto::app::profiles
