#pragma once
// Processes of the machine as a program reaches them: a process handle (OpenProcess, or the
// one ShellExecuteExW gives) with the rights it was opened with, what it can be asked
// (WaitForSingleObject, GetExitCodeProcess, QueryFullProcessImageNameW), TerminateProcess,
// CloseHandle; and the program's own process id (GetCurrentProcessId). Failures are the
// Win32 error code GetLastError gives.
//
// The processes are the simulated world's (docs/simulation.md): the program itself, the
// owners of the world's windows, the programs launched through the shell and those a test
// starts. Nothing real is ever opened or ended. Waits run on the world's clock.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "winport/process.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct Access;
struct ProcessObject;
}  // namespace detail

template <class T>
using Win32Result = base::Expected<T, std::uint32_t>;

inline constexpr std::uint32_t kStillActive = 259;  // GetExitCodeProcess of a running process
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Process access rights.
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessQueryInformation = 0x0400;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kProcessAllAccess = 0x001FFFFF;

// QueryFullProcessImageNameW's flags: the Win32 form ("C:\...") or the native one
// ("\Device\HarddiskVolume3\...").
inline constexpr std::uint32_t kProcessNameWin32 = 0;
inline constexpr std::uint32_t kProcessNameNative = 1;

// A process id (DWORD); 0 is none.
using ProcessId = std::uint32_t;

// A handle to a process. Closing (or dropping the last copy) is CloseHandle; the process
// itself runs on. Calls on a closed handle fail with ERROR_INVALID_HANDLE (a wait with
// WaitResult::failed); calls the handle has no right for fail with ERROR_ACCESS_DENIED.
class ProcessHandle {
 public:
  bool valid() const { return obj_ != nullptr; }
  // WaitForSingleObject(handle, timeout_ms); 0xFFFFFFFF waits without a limit. Needs
  // SYNCHRONIZE.
  WaitResult wait(std::uint32_t timeout_ms) const;
  // GetExitCodeProcess: STILL_ACTIVE (259) while it runs.
  Win32Result<std::uint32_t> exit_code() const;
  // QueryFullProcessImageNameW(handle, flags, buffer, &size) with a buffer of `capacity`
  // UTF-16 units: the full path of the process's image (the units written, without the
  // terminating NUL), or ERROR_INSUFFICIENT_BUFFER when the path and its NUL do not fit.
  Win32Result<std::u16string> query_full_process_image_name(std::uint32_t flags, std::uint32_t capacity) const;
  // TerminateProcess(handle, exit_code): 0, or the error (ERROR_ACCESS_DENIED also when the
  // process has already ended). The process's windows go with it.
  std::uint32_t terminate(std::uint32_t exit_code) const;
  // CloseHandle: 0, or ERROR_INVALID_HANDLE when already closed.
  std::uint32_t close() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::ProcessObject> obj_;
};

// OpenProcess(desired_access, inherit_handle, pid): ERROR_INVALID_PARAMETER for pid 0 or
// a process that does not exist (any more), ERROR_ACCESS_DENIED for rights the process
// does not grant this program.
Win32Result<ProcessHandle> open_process(std::uint32_t desired_access, bool inherit_handle, ProcessId pid,
                                        World& w = world());

// GetCurrentProcessId.
ProcessId current_process_id();

}  // namespace quelto::winport
