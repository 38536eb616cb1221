/*
 * Decides where a component's files live and whether a copy is complete. A copy counts when its
 * ready marker holds exactly the expected digest and every required entry is a regular file;
 * lookups try the offline copy beside the executable, then the digest-named copy under the
 * components folder, then, for "ai" rows tied to the layout family, a copy marked with the family
 * digest. Each query parses the catalogue again through find_component.
 */
#include "app/components/install_state.h"

#include <system_error>

#include "app/data_dirs.h"
#include "app/settings/launch_at_login.h"
#include "base/file_read.h"
#include "base/unicode.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

// A marker is 64 characters; anything much longer cannot match.
constexpr std::size_t kReadyMarkerReadCap = 4096;

fs::path join_component_relative(const fs::path& folder, std::string_view relative) {
  // "/" inside an entry stays as written.
  return folder / fs::path(std::string(relative));
}

bool family_copy_applies(const Component& row) {
  return row.id == "ai" && (row.sha256 == kLayoutFamilyDigest ||
                            (row.source_base.has_value() && *row.source_base == kLayoutFamilyDigest));
}

}  // namespace

ComponentPaths current_component_paths() {
  ComponentPaths paths;
  // When the executable's path is unknown or has no parent, executable_dir stays empty, so offline
  // paths become relative.
  if (auto exe = settings::current_executable_path()) {
    const fs::path p(*exe);
    if (p.has_parent_path()) paths.executable_dir = p.parent_path();
  }
  paths.components_dir = components_dir();
  return paths;
}

fs::path executable_dir(const ComponentPaths& paths) { return paths.executable_dir; }

fs::path offline_component_dir(std::string_view id, const ComponentPaths& paths) {
  return paths.executable_dir / "offline-components" / fs::path(std::string(id));
}

fs::path component_install_dir(const Component& row, const ComponentPaths& paths) {
  // For example "remote-" followed by the row's 64-digit sha256, so each archive digest gets a
  // folder of its own.
  return paths.components_dir / fs::path(row.id + "-" + row.sha256);
}

fs::path family_install_dir(const ComponentPaths& paths) {
  return paths.components_dir / fs::path("ai-" + std::string(kLayoutFamilyDigest));
}

fs::path legacy_assistant_config_path(const ComponentPaths& paths) {
  return join_component_relative(paths.executable_dir, "radezer/app/config/config.json");
}

bool is_ready_copy(const fs::path& folder, std::string_view digest, const Component& row) {
  auto marker = base::read_whole_file(folder / kReadyMarkerName, kReadyMarkerReadCap);
  // The marker must equal the digest byte for byte; a trailing newline or any other extra byte
  // fails the match.
  if (!marker || !base::is_valid_utf8(*marker) || *marker != digest) return false;
  // A row with no required entries is ready on its marker alone.
  for (const std::string& entry : row.required) {
    std::error_code ec;
    if (!fs::is_regular_file(join_component_relative(folder, entry), ec)) return false;
  }
  return true;
}

bool is_offline_component_ready(const Component& row, const ComponentPaths& paths) {
  return is_ready_copy(offline_component_dir(row.id, paths), row.sha256, row);
}

bool is_component_ready(const Component& row, const ComponentPaths& paths) {
  return is_ready_copy(component_install_dir(row, paths), row.sha256, row);
}

std::optional<fs::path> find_family_install_dir(const Component& row, const ComponentPaths& paths) {
  if (!family_copy_applies(row)) return std::nullopt;
  // The offline copy is tried before the downloaded one, and each must carry the family digest
  // rather than the row's own.
  for (fs::path candidate : {offline_component_dir("ai", paths), family_install_dir(paths)}) {
    if (is_ready_copy(candidate, kLayoutFamilyDigest, row)) return candidate;
  }
  return std::nullopt;
}

bool is_row_installed(const Component& row, const ComponentPaths& paths) {
  return is_offline_component_ready(row, paths) || is_component_ready(row, paths) ||
         find_family_install_dir(row, paths).has_value();
}

bool is_component_installed(std::string_view id, const ComponentPaths& paths) {
  auto row = find_component(id);
  return row && is_row_installed(*row, paths);
}

fs::path resolve_component_file(std::string_view id, std::string_view relative, const ComponentPaths& paths) {
  auto row = find_component(id);
  // An id missing from the catalogue resolves beside the executable.
  if (!row) return join_component_relative(paths.executable_dir, relative);
  if (is_offline_component_ready(*row, paths)) return join_component_relative(offline_component_dir(id, paths), relative);
  if (is_component_ready(*row, paths)) return join_component_relative(component_install_dir(*row, paths), relative);
  if (auto family = find_family_install_dir(*row, paths)) return join_component_relative(*family, relative);
  // With no ready copy the offline location is returned anyway, so callers get a path that may not
  // exist.
  return join_component_relative(offline_component_dir(id, paths), relative);
}

base::Expected<std::string, std::string> assistant_source_family(const ComponentPaths& paths) {
  auto row = find_component("ai");
  if (!row) return base::fail(std::move(row).error());
  // The family digest is reported when a family copy is ready or the row's source base names it;
  // otherwise the row's own archive digest.
  if (find_family_install_dir(*row, paths) || (row->source_base && *row->source_base == kLayoutFamilyDigest)) {
    return std::string(kLayoutFamilyDigest);
  }
  return row->sha256;
}

bool is_assistant_component_folder(const fs::path& path, const ComponentPaths& paths) {
  if (!is_component_installed("ai", paths)) return false;
  std::error_code ec;
  // Both sides are canonicalized, so links and relative forms compare equal; a path that cannot be
  // resolved gives false.
  const fs::path mine = fs::canonical(resolve_component_file("ai", "radezer", paths), ec);
  if (ec) return false;
  const fs::path theirs = fs::canonical(path, ec);
  if (ec) return false;
  return mine == theirs;
}

}  // namespace quelto::app::components
