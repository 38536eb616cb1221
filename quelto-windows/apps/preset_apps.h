#pragma once
// The built-in preset applications: the table, what names a preset, where an installed
// one is registered, and the list the front end shows with whether each is installed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quelto-model/injection_status.h"
#include "quelto-windows/apps/app_list.h"
#include "quelto-windows/apps/apps_env.h"

namespace quelto::windows {

struct PresetApp {
  std::string id;
  std::string name;
  std::vector<std::string> executables;
};

// The 34 rows in their fixed order; row 0 is this application.
const std::vector<PresetApp>& preset_apps_table();
inline constexpr std::string_view kSelfPresetId = "quelto";

// The row whose id is byte-equal to `id`.
const PresetApp* find_preset_by_id(std::string_view id);
// The first row that `text` names (ASCII case ignored): its id, its name, one of its
// executables or an executable's name before its first ".".
const PresetApp* find_preset_by_name(std::string_view text);
bool names_preset(std::string_view text, const PresetApp& preset);

// The one registered entry behind a preset (by its name or an executable's name without
// ".exe"): none, the target, or "找到多个…入口，请在本机应用中选择准确入口" for several.
base::Expected<std::optional<std::string>, std::string> find_preset_registration(const PresetApp& preset,
                                                                                  const AppList& apps);

// The file in %SystemRoot%\System32, or an App Paths key (HKEY_LOCAL_MACHINE, then
// HKEY_CURRENT_USER).
bool app_paths_has_executable(std::string_view name, const AppsEnv& env = {});

// Every preset with whether it is installed.
std::vector<model::PresetAppEntry> collect_preset_apps(const AppsEnv& env = {});

// Sorts by the lower-cased form and drops a candidate equal to the one before it without
// regard to ASCII case.
std::vector<std::string> sorted_unique_targets(std::vector<std::string> candidates);

}  // namespace quelto::windows
