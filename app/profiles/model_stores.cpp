/*
 * Derives separate settings stores for the "q5" and "t1" models, in subfolders beside the main
 * settings file, and loads their mapping sets. Each store uses its model's built-in defaults until
 * a legacy mappings file or a profile document exists in its folder. It also formats a one-line
 * count summary of a set.
 */
#include "app/profiles/model_stores.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>

#include "app/profiles/default_mappings.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/profile_document.h"

namespace quelto::app::profiles {
namespace {

settings::SettingsStore per_model_store(const settings::SettingsStore& main, std::string_view folder_name) {
  // Everything but the path and the standalone flag is copied from the main store, including the
  // lock it refers to.
  settings::SettingsStore store = main;  // the lock object is shared, not copied
  store.path = main.path.parent_path() / folder_name / "settings.json";
  // Not standalone, so during a migration a missing legacy file yields an empty set rather than a
  // written built-in file.
  store.standalone = false;
  return store;
}

base::Expected<model::ButtonMappings, std::string> load_per_model_store(const settings::SettingsStore& store,
                                                                        model::ButtonMappings (*defaults)()) {
  const std::filesystem::path folder = configuration_folder(store);
  struct stat st {};
  // stat is used only to see whether the legacy file exists; its contents are read later by the
  // load.
  const bool has_legacy = ::stat((folder / kLegacyMappingsName).c_str(), &st) == 0;
  // With neither file present the defaults are returned without creating anything on disk.
  if (!has_legacy && !remote_profiles_exist(folder)) return defaults();
  return load_active_mappings(store);
}

}  // namespace

settings::SettingsStore q5_settings_store(const settings::SettingsStore& main) { return per_model_store(main, "q5"); }
settings::SettingsStore t1_settings_store(const settings::SettingsStore& main) { return per_model_store(main, "t1"); }

base::Expected<model::ButtonMappings, std::string> load_q5_store(const settings::SettingsStore& main) {
  return load_per_model_store(q5_settings_store(main), &q5_default_mappings);
}

base::Expected<model::ButtonMappings, std::string> load_t1_store(const settings::SettingsStore& main) {
  auto loaded = load_per_model_store(t1_settings_store(main), &t1_default_mappings);
  // The t1 set is always reported as disabled, whatever enabled value is stored.
  if (loaded) loaded->enabled = false;
  return loaded;
}

std::string format_button_mapping_summary(const model::ButtonMappings& mappings) {
  std::size_t shortcut = 0, open_app = 0, scroll = 0, mouse = 0, disabled = 0;
  for (const auto& [button, cells] : mappings.actions) {
    // Every button contributes its three cells, and any action kind other than the four named ones
    // counts as a mouse action.
    for (const model::ButtonAction* a : {&cells.single, &cells.double_, &cells.long_}) {
      if (std::holds_alternative<model::ShortcutAction>(*a)) ++shortcut;
      else if (std::holds_alternative<model::OpenAppAction>(*a)) ++open_app;
      else if (std::holds_alternative<model::ScrollAction>(*a)) ++scroll;
      else if (std::holds_alternative<model::DisabledAction>(*a)) ++disabled;
      else ++mouse;
    }
  }
  // For example, one button with a shortcut, a disabled cell and a click gives "enabled=true
  // button_count=1 shortcut_count=1 open_app_count=0 scroll_count=0 mouse_count=1
  // disabled_cell_count=1".
  return "enabled=" + std::string(mappings.enabled ? "true" : "false") +
         " button_count=" + std::to_string(mappings.actions.size()) + " shortcut_count=" + std::to_string(shortcut) +
         " open_app_count=" + std::to_string(open_app) + " scroll_count=" + std::to_string(scroll) +
         " mouse_count=" + std::to_string(mouse) + " disabled_cell_count=" + std::to_string(disabled);
}

}  // namespace quelto::app::profiles
