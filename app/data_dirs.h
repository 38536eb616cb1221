#pragma once
// The per-user data folders shared with the assistant, the capsule windows and the
// components, and the set-once values the assistant launcher reads. None of the folders is
// created here.

#include <filesystem>
#include <optional>
#include <string>

#include "app/set_once.h"
#include "base/paths.h"

namespace quelto::app {

// <LOCALAPPDATA, else the temporary folder>/Mivora (canonical when possible)/shared.
std::filesystem::path shared_data_dir_for(const base::EnvLookup& env);
// <LOCALAPPDATA, else nothing: relative to the current folder>/Mivora (canonical when
// possible)/components.
std::filesystem::path components_dir_for(const base::EnvLookup& env);

// The process's folders, computed on first use and kept.
const std::filesystem::path& shared_data_dir();
const std::filesystem::path& components_dir();

// APP_VERSION and APP_CONFIG_DIR: written once by setup, read by the assistant launcher.
struct StartupValues {
  SetOnce<std::string> app_version;
  SetOnce<std::filesystem::path> app_config_dir;
};

StartupValues& startup_values();  // the process's (never destroyed)
std::optional<std::string> app_version();
std::optional<std::filesystem::path> app_config_dir();

}  // namespace quelto::app
