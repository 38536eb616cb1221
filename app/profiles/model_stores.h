#pragma once
// The per-model mapping stores of the T1 and Q5 remotes: settings stores whose folder is
// "t1" or "q5" beside the main settings file, sharing the main store's settings lock. Their
// loaders hand out the built-in set while the folder holds no mapping file.

#include <string>
#include <string_view>

#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/button_mappings.h"

namespace quelto::app::profiles {

settings::SettingsStore q5_settings_store(const settings::SettingsStore& main);
settings::SettingsStore t1_settings_store(const settings::SettingsStore& main);

base::Expected<model::ButtonMappings, std::string> load_q5_store(const settings::SettingsStore& main);
// Always with `enabled` false.
base::Expected<model::ButtonMappings, std::string> load_t1_store(const settings::SettingsStore& main);

// The log summary of a set: "enabled=true button_count=2 shortcut_count=2 open_app_count=0
// scroll_count=0 mouse_count=0 disabled_cell_count=4".
std::string format_button_mapping_summary(const model::ButtonMappings& mappings);

}  // namespace quelto::app::profiles
