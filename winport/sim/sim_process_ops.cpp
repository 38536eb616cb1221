// Process handles opened by id, their image path and termination, and the owner and class
// of a window, over the simulated world.

#include "base/os_error.h"
#include "base/unicode.h"
#include "winport/process_handle.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"
#include "winport/win32_errors.h"
#include "winport/window_query.h"

namespace quelto::winport {

using detail::Access;

namespace {

// Win32 failures keep their code. Any other injected failure is reported as ERROR_GEN_FAILURE.
std::uint32_t process_call_error(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

// The rights OpenProcess grants on a process running above this program's integrity level.
constexpr std::uint32_t kElevatedGrants = kProcessQueryLimitedInformation | kSynchronize;

// "C:\x" in the native form: drive A is HarddiskVolume1, so C is HarddiskVolume3.
std::string native_image_path(const std::string& image) {
  if (image.size() < 2 || image[1] != ':') return image;
  // Clearing bit 0x20 upper-cases an ASCII letter, so "c:" and "C:" both map to volume 3. A path
  // with no drive letter in front is returned unchanged.
  const char drive = static_cast<char>(image[0] & ~0x20);
  if (drive < 'A' || drive > 'Z') return image;
  return "\\Device\\HarddiskVolume" + std::to_string(drive - 'A' + 1) + image.substr(2);
}

}  // namespace

// The inherit flag is ignored and pid 0 is rejected. The lookup goes through openable_locked, so
// an ended process with no open handles cannot be opened. For an elevated process any right beyond
// kElevatedGrants, such as terminate, gives access denied. Each handle raises open_handles, which
// keeps an ended process openable while that handle is live.
Win32Result<ProcessHandle> open_process(std::uint32_t desired_access, bool, ProcessId pid, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("OpenProcess", -1)) return base::fail(process_call_error(*f));
  std::lock_guard g(core->m);
  if (pid == 0) return base::fail(kErrorInvalidParameter);
  // An id the table does not know, or a window owner known only by its id, may be a real
  // descendant of the program.
  if (auto known = core->system->processes.find(pid);
      known == core->system->processes.end() ||
      (!known->second->real && known->second->origin == ProcessOrigin::window)) {
    // Rescanning /proc turns such an id into an entry for the real process before the lookup that
    // follows.
    core->system->adopt_real_descendants_locked(core->clock.now());
  }
  auto process = core->system->openable_locked(pid, core->clock.now());
  if (!process) return base::fail(kErrorInvalidParameter);
  if (process->elevated && (desired_access & ~kElevatedGrants) != 0) return base::fail(base::kErrorAccessDenied);
  auto handle = std::make_shared<detail::ProcessObject>();
  handle->core = core;
  handle->process = process;
  handle->access = desired_access;
  ++process->open_handles;
  return Access::with_obj<ProcessHandle>(std::move(handle));
}

Win32Result<std::u16string> ProcessHandle::query_full_process_image_name(std::uint32_t flags,
                                                                         std::uint32_t capacity) const {
  if (!obj_) return base::fail(kErrorInvalidHandle);
  const auto& core = obj_->core;
  if (auto f = core->enter("QueryFullProcessImageNameW", -1)) return base::fail(process_call_error(*f));
  std::lock_guard g(core->m);
  // The closed flag is read under the core lock, after the fault hook, so a handle closed by
  // another thread is caught here.
  if (obj_->closed) return base::fail(kErrorInvalidHandle);
  if ((obj_->access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) == 0) {
    return base::fail(base::kErrorAccessDenied);
  }
  if (flags != kProcessNameWin32 && flags != kProcessNameNative) return base::fail(kErrorInvalidParameter);
  const std::string& image = obj_->process->image;
  std::u16string path = base::utf8_to_utf16(flags == kProcessNameNative ? native_image_path(image) : image);
  // The capacity counts the terminating null, so a 10-character path needs a capacity of at least
  // 11.
  if (path.size() + 1 > capacity) return base::fail(kErrorInsufficientBuffer);
  return path;
}

// The process is marked as terminated and waiters on rule_cv are woken. Its windows are destroyed
// after the core lock is released. That step is skipped for this program's own pid and once the
// core has shut down.
std::uint32_t ProcessHandle::terminate(std::uint32_t exit_code) const {
  if (!obj_) return kErrorInvalidHandle;
  const auto& core = obj_->core;
  if (auto f = core->enter("TerminateProcess", -1)) return process_call_error(*f);
  World* world = nullptr;
  ProcessId pid = 0;
  {
    std::lock_guard g(core->m);
    if (obj_->closed) return kErrorInvalidHandle;
    if ((obj_->access & kProcessTerminate) == 0) return base::kErrorAccessDenied;
    detail::SimProcess& process = *obj_->process;
    // Windows refuses to end a process that has already ended.
    if (process.exited(core->clock.now())) return base::kErrorAccessDenied;
    detail::SimSystem::end_locked(process, exit_code, core->clock.now(), true);
    core->rule_cv.notify_all();
    pid = process.pid;
    if (!core->shut_down) world = core->world;
  }
  // This runs outside the core lock, since destroy_windows_of goes back through the world.
  if (world != nullptr && pid != current_process_id()) sim_world_of(*world).destroy_windows_of(pid);
  return 0;
}

Win32Result<WindowThreadProcessId> get_window_thread_process_id(WindowHandle window, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetWindowThreadProcessId", -1)) return base::fail(process_call_error(*f));
  // Window lookups go through the world itself and take no core lock here.
  const auto info = w.window(window);
  if (!info) return base::fail(kErrorInvalidWindowHandle);
  return WindowThreadProcessId{w.window_thread(window), info->pid};
}

Win32Result<std::u16string> get_class_name(WindowHandle window, std::uint32_t capacity, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetClassNameW", -1)) return base::fail(process_call_error(*f));
  const auto info = w.window(window);
  if (!info) return base::fail(kErrorInvalidWindowHandle);
  // A capacity of 0 leaves no room even for the null, so only this case fails. A name too long for
  // the buffer is cut instead: "Button" with capacity 4 gives "But".
  if (capacity == 0) return base::fail(kErrorInsufficientBuffer);
  std::u16string name = base::utf8_to_utf16(info->class_name);
  if (name.size() > capacity - 1) name.resize(capacity - 1);
  return name;
}

}  // namespace quelto::winport
