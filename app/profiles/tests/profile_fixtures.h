/*
 * Builders for small profiles, documents and settings stores used across the profile tests. scene,
 * rule and single_key make the parts. simple_profile combines them into one valid profile.
 * document_of copies that profile under each model name. store_in and document_bytes tie the tests
 * to files in a scratch folder.
 */
#pragma once
// Small profiles and documents for the profile tests, and the store of a scratch folder.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/profiles/profile_document.h"
#include "app/profiles/scene_store.h"
#include "app/settings/settings_store.h"
#include "quelto-model/remote_profiles.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles::fixtures {

inline model::ButtonActionsCells single_key(model::KeyCode key) {
  model::ButtonActionsCells cells;
  // Only the single press is set; the double and long cells keep their defaults.
  cells.single = model::ShortcutAction{model::KeyChord{{key}}};
  return cells;
}

inline model::Scene scene(std::string id, std::string name) {
  model::Scene s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

inline model::Rule rule(std::string id, std::string exe, std::string window_class, std::string scene_id) {
  // The name is derived from the id, so rules with distinct ids have distinct names unless a test
  // renames one.
  return model::Rule{.id = id,
                     .name = "rule " + id,
                     .enabled = true,
                     .executable = std::move(exe),
                     .window_class = std::move(window_class),
                     .scene = std::move(scene_id)};
}

// One global scene "g" holding ok = escape.
inline model::Profile simple_profile() {
  model::Profile p;
  p.revision = 1;
  p.active_scene = "g";
  p.fallback_scene = "g";
  p.scenes.push_back(scene("g", "全局"));
  p.scenes[0].mappings.actions[model::RemoteButton::ok] = single_key(model::KeyCode::escape);
  return p;
}

inline model::ProfileStore document_of(const model::Profile& p, std::string active = "rc003") {
  model::ProfileStore store{.version = 2, .active_model = std::move(active), .profiles = {}};
  // Each model in kProfileModels gets its own copy of p; the active model defaults to "rc003".
  for (std::string_view m : kProfileModels) store.profiles.emplace(std::string(m), p);
  return store;
}

inline settings::SettingsStore store_in(const std::filesystem::path& folder, bool standalone = false) {
  // Each call makes a new mutex, so two stores built by separate calls do not share a lock.
  return settings::SettingsStore{.path = folder / "settings.json",
                                 .lock = std::make_shared<std::mutex>(),
                                 .standalone = standalone,
                                 .clock = &base::default_clock(),
                                 .log = nullptr};
}

inline std::string document_bytes(const std::filesystem::path& folder) {
  return quelto::testing::read_file(folder / kProfileDocumentName);
}

}  // namespace quelto::app::profiles::fixtures
