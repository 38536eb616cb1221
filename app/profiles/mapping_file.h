#pragma once
// "The" mapping set of a settings store: the mappings of the current scene of the active
// model's profile in remote-profiles-v2.json. The first load creates that document from the
// files of earlier versions (button-mappings.json, vox3-buttons.json, both left as they
// were) or from the built-in set; applying stores a new set in the current scene. Also the
// mapping configuration file of import and export.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kLegacyMappingsName = "button-mappings.json";
inline constexpr std::string_view kLegacyVox3Name = "vox3-buttons.json";
// The largest mapping configuration file imported.
inline constexpr std::size_t kMaxMappingConfigurationBytes = 1048576;

// The folder of the store's settings file ("." when the path has none).
std::filesystem::path configuration_folder(const settings::SettingsStore& store);

// The set in force, creating the profile document first when it is missing.
base::Expected<model::ButtonMappings, std::string> load_active_mappings(const settings::SettingsStore& store);

// Stores `mappings` as the current scene's set of the active model's profile; (active
// model, stored set). Applying the set already there writes nothing.
base::Expected<std::pair<std::string, model::ButtonMappings>, std::string> apply_button_mapping_configuration(
    const settings::SettingsStore& store, model::ButtonMappings mappings);

// Reads the file at `path` (at most 1 MiB, read bounded) and applies its set.
base::Expected<std::pair<std::string, model::ButtonMappings>, std::string> import_button_mapping_configuration_file(
    const settings::SettingsStore& store, const std::filesystem::path& path);

// Writes {formatVersion 1, buttonMappings} with sorted keys, pretty, through the atomic
// write, so a failed export leaves a file already at `path` as it was.
base::Expected<void, std::string> export_mapping_configuration_file(const std::filesystem::path& path,
                                                                    model::ButtonMappings mappings);

// The reader's message on failure.
base::Expected<model::ButtonMappingConfiguration, std::string> decode_button_mapping_configuration(
    std::string_view text);

// The exported text of a set (not checked here).
base::Expected<std::string, std::string> encode_button_mapping_configuration(const model::ButtonMappings& mappings);

}  // namespace quelto::app::profiles
