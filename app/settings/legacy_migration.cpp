#include "app/settings/legacy_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_read.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace quelto::app::settings {

namespace fs = std::filesystem;

namespace {

// Exists as the file system reports metadata for it (links followed); a path that cannot be
// queried counts as missing.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// CopyFileExW without a fail-if-exists flag: `to` is created or replaced with the bytes of
// `from`.
base::Result<void> copy_file_replacing(const fs::path& from, const fs::path& to) {
  base::Result<std::string> bytes = base::read_whole_file(from);
  if (!bytes) return base::fail(std::move(bytes).error());
  base::UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::fail(base::os_error_from_errno(errno));
  if (base::Result<void> written = base::write_all(fd.get(), *bytes); !written) return written;
  if (::close(fd.release()) != 0) return base::fail(base::os_error_from_errno(errno));
  return {};
}

}  // namespace

void migrate_standalone_legacy_config(const fs::path& config_folder, const TextSink& error_output) {
  auto say = [&](const std::string& line) {
    if (error_output) {
      error_output(line);
    } else {
      write_stderr_line(line);
    }
  };
  if (path_exists(config_folder / "settings.json")) return;
  // "C:\a\b\" and "C:\a\b" name the same folder; its parent is "C:\a" either way.
  const fs::path folder = config_folder.has_filename() ? config_folder : config_folder.parent_path();
  if (!folder.has_filename()) return;  // a root has no parent
  const fs::path legacy = folder.parent_path() / kLegacyApplicationIdentifier;
  if (!path_exists(legacy / "settings.json")) return;
  if (base::Result<void> made = base::create_private_directories(config_folder); !made) {
    say("standalone legacy config migration: create dir failed: " + base::os_error_message(made.error()));
    return;
  }
  for (const char* name : {"settings.json", "button-mappings.json"}) {
    if (!path_exists(legacy / name)) continue;
    if (base::Result<void> copied = copy_file_replacing(legacy / name, config_folder / name); copied) {
      say(std::string("standalone legacy config migration: copied ") + name);
    } else {
      say(std::string("standalone legacy config migration: copy ") + name +
          " failed: " + base::os_error_message(copied.error()));
    }
  }
}

}  // namespace quelto::app::settings
