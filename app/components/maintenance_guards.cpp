/*
 * Guards used around component maintenance. A folder's canonical path is reduced to a comparable
 * key, and that key names a per-folder mutex that only one holder may take. The key also drives
 * the process scan, which refuses work while any process runs an executable from the runtime
 * folder. The remaining helpers report the free disk space of a folder and limit a file or
 * folder's access to the current user and SYSTEM. Each path is made canonical first, so links and
 * different spellings resolve to one target.
 */
#include "app/components/maintenance_guards.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "app/components/package_paths.h"
#include "base/ascii.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "winport/file_security.h"
#include "winport/process_handle.h"
#include "winport/window_show.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

// The image path buffer QueryFullProcessImageNameW is given (UTF-16 units).
constexpr std::uint32_t kImagePathCapacity = 32768;

// The filesystem error code is carried into the runtime error unchanged.
RuntimeResult<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return base::fail(runtime_os_error(ec.value()));
  return canonical;
}

bool is_python_image_name(std::string_view exe_file) {
  const std::string name = base::ascii_to_lower(exe_file);
  return name == "python.exe" || name == "pythonw.exe";
}

}  // namespace

// Example: "\\?\C:/Apps/Runtime" becomes "c:\apps\runtime", and "\\?\UNC\srv\share\x" becomes
// "\\srv\share\x". The UNC prefix is tested first because it also begins with the shorter verbatim
// prefix. Only ASCII letters are lower-cased.
std::string maintenance_path_key(std::string_view canonical_path) {
  std::string key = base::utf16_to_utf8(base::utf8_to_utf16(canonical_path));
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (key.size() >= kVerbatimUnc.size() && key.starts_with(kVerbatimUnc)) {
    key.replace(0, kVerbatimUnc.size(), "\\\\");
  } else if (key.size() >= kVerbatim.size() && key.starts_with(kVerbatim)) {
    key.erase(0, kVerbatim.size());
  }
  return base::ascii_to_lower(key);
}

// Hashing the key gives a fixed-length name, and it gives different spellings of one folder the
// same mutex.
std::string maintenance_mutex_name(std::string_view path_key) {
  return std::string(kMaintenanceMutexPrefix) + base::sha256_hex(path_key);
}

// Any mutex already held is released before another is taken over, so moving into a live lock
// cannot leak ownership.
MaintenanceLock& MaintenanceLock::operator=(MaintenanceLock&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

void MaintenanceLock::release() {
  if (!mutex_.valid()) return;
  // ReleaseMutex, then CloseHandle; a release refused (not the owning thread) still closes.
  (void)mutex_.release();
  mutex_.close();
}

RuntimeResult<MaintenanceLock> lock_component_maintenance(const fs::path& component_dir) {
  auto canonical = canonical_path(component_dir);
  if (!canonical) return base::fail(std::move(canonical).error());
  const std::string name = maintenance_mutex_name(maintenance_path_key(canonical->string()));
  auto created = winport::create_mutex(name);
  if (!created) return base::fail(std::move(created).error());
  winport::NamedMutex mutex = std::move(created->handle);
  // An abandoned mutex, whose last owner ended without releasing it, still counts as taken. A
  // timeout or failure closes the handle and reports the folder as busy.
  switch (mutex.try_take()) {
    case winport::MutexWaitResult::object_0:
    case winport::MutexWaitResult::abandoned: return MaintenanceLock(std::move(mutex));
    case winport::MutexWaitResult::timeout:
    case winport::MutexWaitResult::failed: break;
  }
  mutex.close();
  return base::fail(runtime_error(RuntimeErrorKind::would_block, kMaintenanceBusyText));
}

RuntimeResult<std::uint64_t> free_disk_space(const fs::path& folder, winport::World& world) {
  auto canonical = canonical_path(folder);
  if (!canonical) return base::fail(std::move(canonical).error());
  // The canonical path is queried, so a link reports the space of its target's volume.
  auto free = winport::get_disk_free_space_ex(*canonical, world);
  if (!free) return base::fail(runtime_win32_error(free.error()));
  return *free;
}

RuntimeResult<void> ensure_runtime_not_in_use(const fs::path& runtime_dir, winport::World& world) {
  auto snapshot = winport::create_process_snapshot(world);
  if (!snapshot) return base::fail(runtime_win32_error(snapshot.error()));
  auto canonical = canonical_path(runtime_dir);
  if (!canonical) return base::fail(std::move(canonical).error());
  // The trailing "\" keeps a sibling such as "...\runtime2" from matching "...\runtime".
  const std::string scope = maintenance_path_key(canonical->string()) + "\\";
  const winport::ProcessId self = winport::current_process_id();

  // The walk ends at the first failing step, whatever the reason, as Process32NextW's does.
  for (auto entry = snapshot->next(); entry; entry = snapshot->next()) {
    // The current process is skipped, so the caller's own image never blocks itself.
    if (entry->pid == self) continue;
    std::optional<std::string> image;
    if (auto process = winport::open_process(winport::kProcessQueryLimitedInformation, false, entry->pid, world)) {
      if (auto name = process->query_full_process_image_name(winport::kProcessNameWin32, kImagePathCapacity)) {
        image = base::utf16_to_utf8(*name);
      }
      (void)process->close();
    }
    if (image) {
      // Any executable inside the folder counts, whatever its name.
      if (maintenance_path_key(*image).starts_with(scope)) {
        return base::fail(runtime_error(RuntimeErrorKind::would_block, kRuntimeInUseText));
      }
      continue;
    }
    // The image path could not be read. A python.exe or pythonw.exe of unknown location might be
    // running from the folder, so the check refuses with permission_denied instead of passing.
    if (is_python_image_name(entry->exe_file)) {
      return base::fail(runtime_error(RuntimeErrorKind::permission_denied, kPythonScopeUnknownText));
    }
  }
  return {};
}

RuntimeResult<void> restrict_to_owner(RuntimeFs& fs, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(runtime_os_error(errno));
  // lstat refuses a link at the path itself before it is made canonical.
  if (S_ISLNK(st.st_mode)) return fail_invalid_data(kReparsePointText);
  auto canonical = canonical_path(path);
  if (!canonical) return base::fail(std::move(canonical).error());
  const std::string sid = winport::current_user_sid_string();
  if (!base::is_valid_utf8(sid)) return fail_invalid_data(kBackupIdentityInvalidText);
  // In this SDDL string, "P" protects the DACL from inherited entries, and "OICI" passes each
  // full-access entry, one for the user's SID and one for SYSTEM, down to files and subfolders.
  return fs.set_security(*canonical, "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)");
}

}  // namespace quelto::app::components
