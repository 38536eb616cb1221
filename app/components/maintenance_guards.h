#pragma once
// The guards a maintenance of a component folder relies on: one spelling of a folder path,
// the component maintenance lock (a named mutex per folder, taken without waiting), the free
// space of the folder's volume, the check that no other process runs from the runtime folder,
// and the owner-only protection of a path. None keeps state; each is a blocking call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/components/runtime_error.h"
#include "app/components/runtime_fs.h"
#include "winport/process.h"

namespace quelto::app::components {

inline constexpr std::string_view kMaintenanceBusyText = "另一更新正在维护本组件";
inline constexpr std::string_view kRuntimeInUseText = "本组件解释器仍被其他进程使用，已延期";
inline constexpr std::string_view kPythonScopeUnknownText = "无法核实Python进程范围，已延期";
inline constexpr std::string_view kBackupIdentityInvalidText = "备份权限身份无效";
inline constexpr std::string_view kMaintenanceMutexPrefix = "Local\\Mivora.Edge731.";

// The key of a canonical path: "/" becomes "\", a leading "\\?\UNC\" becomes "\\", a
// leading "\\?\" is dropped, ASCII letters are lower-cased; nothing else changes. Invalid
// UTF-8 becomes U+FFFD first.
std::string maintenance_path_key(std::string_view canonical_path);

// "Local\Mivora.Edge731." and the SHA-256 of the key, 64 lower-case hexadecimal digits.
std::string maintenance_mutex_name(std::string_view path_key);

// The maintenance lock of one component folder, held by the thread that took it. Released
// (ReleaseMutex, then CloseHandle) by release() or, on every other way out, by the
// destructor; it must be dropped on the thread that took it.
class MaintenanceLock {
 public:
  MaintenanceLock() = default;
  explicit MaintenanceLock(winport::NamedMutex mutex) : mutex_(std::move(mutex)) {}
  MaintenanceLock(MaintenanceLock&&) noexcept = default;
  MaintenanceLock& operator=(MaintenanceLock&& other) noexcept;
  ~MaintenanceLock() { release(); }

  bool held() const { return mutex_.valid(); }
  void release();

 private:
  winport::NamedMutex mutex_;
};

// Canonicalises the folder (its failure is returned), forms the mutex name from its key and
// takes the mutex with a zero wait: taken or abandoned (its last holder died) is the lock;
// owned by another thread or process fails at once with kind would block and
// "另一更新正在维护本组件". A failure to create the mutex is returned. Re-entrant for the
// holding thread, each lock released on its own.
RuntimeResult<MaintenanceLock> lock_component_maintenance(const std::filesystem::path& component_dir);

// The bytes free to the calling user on the volume of the folder (canonicalised first; a
// missing folder fails with the OS's not-found).
RuntimeResult<std::uint64_t> free_disk_space(const std::filesystem::path& folder,
                                             winport::World& world = winport::world());

// Defers while any other process of the world runs an image from inside the runtime folder:
// its key followed by "\" is the scope. A process whose image path is read and lies in scope
// refuses with kind would block and "本组件解释器仍被其他进程使用，已延期"; one that cannot be
// opened or queried refuses with kind permission denied and "无法核实Python进程范围，已延期"
// when its file name is python.exe or pythonw.exe (any case), and is ignored otherwise.
// The current process never counts. A failing snapshot or canonicalisation is returned.
RuntimeResult<void> ensure_runtime_not_in_use(const std::filesystem::path& runtime_dir,
                                              winport::World& world = winport::world());

// Refuses a link at `path` (the entry itself) with "固定运行包路径含重解析点", canonicalises it
// (failure returned) and sets the owner-only access list "D:P(A;OICI;FA;;;<user SID>)(A;OICI;
// FA;;;SY)" through the seam (0700 on a folder, 0600 on a file). An identifier that is not
// valid text gives "备份权限身份无效".
RuntimeResult<void> restrict_to_owner(RuntimeFs& fs, const std::filesystem::path& path);

}  // namespace quelto::app::components
