/*
 * Makes sure the Xiaomi remote's current scene has bindings for back and both volume keys, then
 * hands that scene to the platform's mapping engine. The profile is committed only when something
 * was added, against the revision it was read at, so an already complete scene causes no write.
 */
#include "app/profiles/enhanced_key_bindings.h"

#include <utility>

#include "app/profiles/mapping_file.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "quelto-model/link_state.h"

namespace quelto::app::profiles {

bool ensure_default_key_bindings(model::ButtonMappings& mappings) {
  const std::pair<model::RemoteButton, model::KeyCode> defaults[] = {
      {model::RemoteButton::back, model::KeyCode::escape},
      {model::RemoteButton::volume_up, model::KeyCode::volume_up},
      {model::RemoteButton::volume_down, model::KeyCode::volume_down}};
  bool added = false;
  // An existing entry of any kind is kept, even one whose single press is disabled; only buttons
  // with no entry are filled.
  for (const auto& [button, key] : defaults) {
    if (mappings.actions.contains(button)) continue;
    model::ButtonActionsCells cells;
    cells.single = model::ShortcutAction{model::KeyChord{{key}}};
    mappings.actions.emplace(button, std::move(cells));
    added = true;
  }
  return added;
}

base::Expected<void, std::string> prepare_enhanced_key_bindings(PlatformBackend& platform,
                                                                const settings::SettingsStore& store) {
  // rc001 is chosen whenever rc003 is not connected, including when no remote is connected at all.
  const model::RemoteModel model =
      platform.model_connected(model::RemoteModel::rc003) ? model::RemoteModel::rc003 : model::RemoteModel::rc001;
  const std::filesystem::path folder = configuration_folder(store);
  auto snapshot = remote_profile_snapshot(folder, model::wire_name(model));
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  model::ButtonMappings mappings = validated_scene(snapshot->profile);
  if (ensure_default_key_bindings(mappings)) {
    // The change is made on a copy so snapshot->profile.revision still holds the revision read,
    // which the commit checks against.
    model::Profile profile = snapshot->profile;
    if (auto set = set_active_scene_mappings(profile, mappings); !set) return set;
    auto committed = commit_profile(folder, model::wire_name(model), snapshot->profile.revision, std::move(profile), false);
    if (!committed) return base::fail(std::move(committed.error()));
  }
  // The engine receives the set whether or not a commit happened.
  platform.update_button_mappings(model, std::move(mappings));
  return {};
}

}  // namespace quelto::app::profiles
