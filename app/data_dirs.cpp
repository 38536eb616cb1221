/*
 * Works out where the per-user data folders lie from an environment lookup, resolving the Mivora
 * folder to its canonical form when it exists. The process-wide paths and the startup values are
 * each built on first use and never destroyed, so their references stay valid to the end.
 */
#include "app/data_dirs.h"

#include <system_error>

#include "winport/shell.h"

namespace quelto::app {
namespace {

constexpr const char* kLocalAppDataVariable = "LOCALAPPDATA";

std::filesystem::path canonical_or_as_built(const std::filesystem::path& p) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(p, ec);
  // canonical needs the path to exist: a Mivora folder not yet created comes back as built, and a
  // relative one stays relative.
  return ec ? p : canonical;
}

}  // namespace

std::filesystem::path shared_data_dir_for(const base::EnvLookup& env) {
  std::filesystem::path base;
  if (auto local = env(kLocalAppDataVariable)) {
    base = *local;
  } else if (auto temp = winport::get_temp_path(env)) {
    base = *temp;
  }
  // shared is appended after canonicalizing, so it need not exist yet.
  return canonical_or_as_built(base / "Mivora") / "shared";
}

std::filesystem::path components_dir_for(const base::EnvLookup& env) {
  std::filesystem::path base;
  if (auto local = env(kLocalAppDataVariable)) base = *local;
  return canonical_or_as_built(base / "Mivora") / "components";
}

const std::filesystem::path& shared_data_dir() {
  // Read from the process environment once; later changes to it are not seen. The path is never
  // deleted, so the reference outlives static destruction.
  static const auto* dir = new std::filesystem::path(shared_data_dir_for(base::process_env));
  return *dir;
}

const std::filesystem::path& components_dir() {
  static const auto* dir = new std::filesystem::path(components_dir_for(base::process_env));
  return *dir;
}

StartupValues& startup_values() {
  static auto* values = new StartupValues;
  return *values;
}

std::optional<std::string> app_version() { return startup_values().app_version.get(); }

std::optional<std::filesystem::path> app_config_dir() { return startup_values().app_config_dir.get(); }

}  // namespace quelto::app
