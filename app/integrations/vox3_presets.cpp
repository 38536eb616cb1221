/*
 * Reads and replaces the VOX3 bindings of the active scene in the "vox3" remote profile through a
 * store of two callbacks. Both functions take a fresh snapshot and find the scene whose id equals
 * active_scene. Setting then writes the whole profile back with the snapshot's revision.
 */
#include "app/integrations/vox3_presets.h"

#include <utility>

#include "app/app_state.h"
#include "app/profiles/scene_service.h"

namespace quelto::app::integrations {
namespace {

// Returns the first scene whose id matches, or null when none does, including when the scene list
// is empty.
model::Scene* active_scene(model::Profile& profile) {
  for (model::Scene& scene : profile.scenes) {
    if (scene.id == profile.active_scene) return &scene;
  }
  return nullptr;
}

}  // namespace

Vox3PresetStore app_vox3_preset_store(const AppHandle& app) {
  Vox3PresetStore store;
  store.snapshot = [app]() -> ProfileRead {
    std::shared_ptr<AppState> state = app.state();
    // The state is fetched on each call, so a store built before the state exists fails with this
    // text instead of dereferencing null.
    if (!state) return base::fail(std::string("the application state is not ready"));
    return profiles::get_remote_profile(state->settings, kVox3ProfileModel);
  };
  store.save = [app](std::uint64_t revision, model::Profile profile) -> ProfileRead {
    return profiles::save_remote_profile(app, std::string(kVox3ProfileModel), revision, std::move(profile));
  };
  return store;
}

base::Expected<model::vox3::Bindings, std::string> get_vox3_bindings(const Vox3PresetStore& store) {
  auto snapshot = store.snapshot();
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  const model::Scene* scene = active_scene(snapshot->profile);
  if (scene == nullptr) return base::fail(std::string(kSceneMissing));
  return scene->vox;
}

base::Expected<model::vox3::Bindings, std::string> set_vox3_bindings(const Vox3PresetStore& store,
                                                                     const model::vox3::Bindings& bindings) {
  // Validated before any read, so an invalid preset leaves the profile untouched.
  if (auto valid = model::vox3::check_vox3_b_key_preset(bindings); !valid) return base::fail(std::move(valid.error()));
  auto snapshot = store.snapshot();
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  model::Scene* scene = active_scene(snapshot->profile);
  if (scene == nullptr) return base::fail(std::string(kSceneMissing));
  scene->vox = bindings;
  auto saved = store.save(snapshot->profile.revision, std::move(snapshot->profile));
  if (!saved) return base::fail(std::move(saved.error()));
  // Answers the bindings given, not what save returned.
  return bindings;
}

}  // namespace quelto::app::integrations
