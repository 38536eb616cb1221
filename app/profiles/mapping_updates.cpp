/*
 * Serialises the editor's changes to the mapping set: each store step and the engine install that
 * follows it run under one process-wide mutex. The set installed is the one the store step
 * returned, and it goes to the engine of the model that step named.
 */
#include "app/profiles/mapping_updates.h"

#include <utility>

#include "app/profiles/mapping_file.h"
#include "app/profiles/scene_service.h"

namespace quelto::app::profiles {
namespace {

// Under the mapping update lock: the store step, then the stored set to its engine.
template <class Store>
MappingsResult store_and_install(PlatformBackend& platform, Store store_step) {
  std::lock_guard lock(mapping_update_lock());
  auto stored = store_step();
  if (!stored) return base::fail(std::move(stored.error()));
  auto& [model_id, mappings] = *stored;
  // The engine is chosen from the model id the store step reported, so the set lands on the model
  // whose document changed.
  platform.update_button_mappings(engine_model_for(model_id), mappings);
  return std::move(mappings);
}

}  // namespace

std::mutex& mapping_update_lock() {
  static auto* lock = new std::mutex;  // never destroyed: blocking tasks may run at exit
  return *lock;
}

model::ButtonMappings reset_mappings_set() {
  return model::ButtonMappings{.enabled = true, .actions = {}, .applications = {}};
}

MappingsResult save_button_mappings(const settings::SettingsStore& store, PlatformBackend& platform,
                                    model::ButtonMappings mappings) {
  // A reset goes through this same path, so the empty set is also checked, stored and installed.
  return store_and_install(platform, [&] { return apply_button_mapping_configuration(store, std::move(mappings)); });
}

MappingsResult reset_button_mappings(const settings::SettingsStore& store, PlatformBackend& platform) {
  return save_button_mappings(store, platform, reset_mappings_set());
}

MappingsResult import_button_mappings(const settings::SettingsStore& store, PlatformBackend& platform,
                                      const std::filesystem::path& path) {
  return store_and_install(platform, [&] { return import_button_mapping_configuration_file(store, path); });
}

}  // namespace quelto::app::profiles
