#pragma once
// The mapping editor's changes of "the" mapping set (the current scene's set of the active
// model): save, reset and import store the set through the mapping file operations and
// then install the stored set in the engine of the model that holds it. One process-wide
// lock is held around both steps, so two changes never cross and the engine ends with the
// set the document ends with.

#include <filesystem>
#include <mutex>
#include <string>

#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/button_mappings.h"

namespace quelto::app::profiles {

using MappingsResult = base::Expected<model::ButtonMappings, std::string>;

// Held from the document change to the end of the engine update.
std::mutex& mapping_update_lock();

// The set a reset stores: enabled, no actions, no applications.
model::ButtonMappings reset_mappings_set();

// Stores `mappings` (checked, normalised) and installs the stored set; the stored set.
// A refused store touches no engine.
MappingsResult save_button_mappings(const settings::SettingsStore& store, PlatformBackend& platform,
                                    model::ButtonMappings mappings);
// save_button_mappings of reset_mappings_set().
MappingsResult reset_button_mappings(const settings::SettingsStore& store, PlatformBackend& platform);
// Reads the mapping configuration file at `path` and stores and installs its set.
MappingsResult import_button_mappings(const settings::SettingsStore& store, PlatformBackend& platform,
                                      const std::filesystem::path& path);

}  // namespace quelto::app::profiles
