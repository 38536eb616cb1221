#pragma once
// Where a component's files live and whether a copy of it is complete. A copy is ready when
// its "ready.sha256" marker holds exactly the expected digest and every required file is
// there. Nothing is cached: every query reads the markers and the files again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/components/catalogue.h"
#include "base/result.h"

namespace quelto::app::components {

inline constexpr std::string_view kReadyMarkerName = "ready.sha256";

// The two base folders of every component path; tests give their own.
struct ComponentPaths {
  std::filesystem::path executable_dir;  // the running executable's folder (may be empty)
  std::filesystem::path components_dir;  // <local app-data>/Mivora/components
};

// The process's: the executable's folder (empty when its path cannot be had) and the
// components folder of the data folders.
ComponentPaths current_component_paths();

std::filesystem::path executable_dir(const ComponentPaths& paths = current_component_paths());
// executable folder / "offline-components" / id
std::filesystem::path offline_component_dir(std::string_view id,
                                            const ComponentPaths& paths = current_component_paths());
// components folder / (id "-" sha256)
std::filesystem::path component_install_dir(const Component& row,
                                            const ComponentPaths& paths = current_component_paths());
// components folder / ("ai-" layout family digest)
std::filesystem::path family_install_dir(const ComponentPaths& paths = current_component_paths());
// executable folder / "radezer/app/config/config.json"
std::filesystem::path legacy_assistant_config_path(const ComponentPaths& paths = current_component_paths());

// `folder` holds a ready copy for `digest`: its marker reads as UTF-8 text equal to `digest`
// byte for byte, and each required entry names an existing regular file (links followed).
bool is_ready_copy(const std::filesystem::path& folder, std::string_view digest, const Component& row);

bool is_offline_component_ready(const Component& row, const ComponentPaths& paths = current_component_paths());
bool is_component_ready(const Component& row, const ComponentPaths& paths = current_component_paths());
// Only "ai" whose digest or source base is the layout family digest: the offline copy folder,
// then the family folder, whichever holds a ready copy for the family digest.
std::optional<std::filesystem::path> find_family_install_dir(const Component& row,
                                                             const ComponentPaths& paths = current_component_paths());

// The three checks for a row, in order: offline copy, installed copy, family copy.
bool is_row_installed(const Component& row, const ComponentPaths& paths = current_component_paths());
// False for an id the catalogue lacks.
bool is_component_installed(std::string_view id, const ComponentPaths& paths = current_component_paths());

// The file `relative` in the copy in use: the ready offline copy, the ready installed copy,
// the family copy, else the offline copy folder; an unknown id gives executable folder /
// relative. The path need not exist.
std::filesystem::path resolve_component_file(std::string_view id, std::string_view relative,
                                             const ComponentPaths& paths = current_component_paths());

// The digest that assistant source patches must name as their base, or "未知组件".
base::Expected<std::string, std::string> assistant_source_family(const ComponentPaths& paths = current_component_paths());

// Whether `path` is the "radezer" folder of the installed "ai" component (both made
// canonical; a path that cannot be made canonical is not).
bool is_assistant_component_folder(const std::filesystem::path& path,
                                   const ComponentPaths& paths = current_component_paths());

}  // namespace quelto::app::components
