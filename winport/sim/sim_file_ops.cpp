// Free space, entry attributes and owner-only protection of the port over the real file
// system, with the world's free-space figure and its record of the access lists set.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "winport/file_security.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/system_sim.h"

namespace quelto::winport {

namespace {

std::uint32_t file_ops_failure_code(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

base::Unexpected<std::uint32_t> errno_failure(int err) { return base::fail(base::win32_error_from_errno(err)); }

}  // namespace

Win32Result<std::uint64_t> get_disk_free_space_ex(const std::filesystem::path& path, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetDiskFreeSpaceExW", -1)) return base::fail(file_ops_failure_code(*f));
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return errno_failure(errno);
  std::lock_guard g(core->m);
  if (core->system->available_disk_space) return *core->system->available_disk_space;
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

Win32Result<std::uint32_t> get_entry_attributes(const std::filesystem::path& path, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetFileAttributesW", -1)) return base::fail(file_ops_failure_code(*f));
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return errno_failure(errno);
  if (S_ISLNK(entry.st_mode)) {
    // A link to a folder is what a junction is; a dangling one is a plain reparse point.
    struct stat target {};
    const bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return kFileAttributeReparsePoint | (folder ? kFileAttributeDirectory : 0);
  }
  return S_ISDIR(entry.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
}

std::string current_user_sid_string() { return "S-1-5-21-0-0-0-" + std::to_string(::getuid()); }

std::string owner_only_security_descriptor() {
  return "D:P(A;OICI;FA;;;" + current_user_sid_string() + ")(A;OICI;FA;;;SY)";
}

Win32Result<void> set_file_security(const std::filesystem::path& path, std::string_view sddl, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetFileSecurityW", -1)) return base::fail(file_ops_failure_code(*f));
  if (sddl != owner_only_security_descriptor()) return base::fail(kErrorInvalidSecurityDescr);
  // The entry itself, held so that what is checked is what is changed; O_PATH opens a
  // file of any mode, and chmod through /proc/self/fd acts on exactly that entry.
  base::UniqueFd entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return errno_failure(errno);
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return errno_failure(errno);
  if (S_ISLNK(st.st_mode)) return errno_failure(ELOOP);
  const std::string via = "/proc/self/fd/" + std::to_string(entry.get());
  if (::chmod(via.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return errno_failure(errno);
  std::lock_guard g(core->m);
  core->system->file_security[path] = std::string(sddl);
  return {};
}

void SystemSim::set_available_disk_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard g(core_->m);
  core_->system->available_disk_space = bytes;
}

std::optional<std::string> SystemSim::file_security(const std::filesystem::path& path) const {
  std::lock_guard g(core_->m);
  auto it = core_->system->file_security.find(path);
  if (it == core_->system->file_security.end()) return std::nullopt;
  return it->second;
}

}  // namespace quelto::winport
