#pragma once
// The profile steps other subsystems take on a settings store or its configuration folder:
// the set in force (creating the profile document on first use), one model's current scene,
// and making a model the active one once its engine took that scene. The shell's setup and
// the remote connection reach the profiles through these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/profiles/mapping_file.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"

namespace quelto::app::profiles {

// The active model's id in the document of `folder` ("rc001", ...).
inline base::Expected<std::string, std::string> lookup_active_model(const std::filesystem::path& folder) {
  auto snapshot = active_profile_snapshot(folder);
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  return std::move(snapshot->model);
}

// A copy of the current scene's mappings of that model's profile.
inline base::Expected<model::ButtonMappings, std::string> active_scene_mappings(const std::filesystem::path& folder,
                                                                                std::string_view model) {
  auto snapshot = remote_profile_snapshot(folder, model);
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  return validated_scene(snapshot->profile);
}

// The commit check of a scene applied for a connected model: the model becomes the
// document's active model; the mappings activate_model returns are not needed. With
// `expected_revision`, only while the profile is still at the revision its scene was read at.
inline base::Expected<void, std::string> apply_scene_mapping(const std::filesystem::path& folder,
                                                             std::string_view model,
                                                             std::optional<std::uint64_t> expected_revision = std::nullopt) {
  auto activated = activate_model(folder, model, expected_revision);
  if (!activated) return base::fail(std::move(activated.error()));
  return {};
}

}  // namespace quelto::app::profiles
