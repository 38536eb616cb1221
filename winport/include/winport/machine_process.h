#pragma once
// A process of this machine reached by its id (not the simulated world's processes of
// process_handle.h): OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE |
// PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid), what it can be asked (GetProcessTimes'
// creation time, QueryFullProcessImageNameW, WaitForSingleObject(handle, 0)), and
// TerminateProcess. The handle names the process it was opened on alone, for as long as it
// is open: a later process that reuses the id is never read or ended through it.

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class MachineProcess {
 public:
  MachineProcess() = default;

  bool valid() const { return fd_.valid(); }
  std::uint32_t pid() const { return pid_; }
  // GetProcessTimes' creation time: 100-ns intervals since 1601-01-01 UTC. Fails once the
  // process has ended (here the id may then name another process).
  Win32Result<std::uint64_t> creation_time() const;
  // QueryFullProcessImageNameW: the full path of its image; fails once it has ended.
  Win32Result<std::string> image_path() const;
  // WaitForSingleObject(handle, 0): true once it has ended.
  Win32Result<bool> has_exited() const;
  // TerminateProcess: ended at once. ERROR_ACCESS_DENIED when it has ended already or may
  // not be ended by this program.
  Win32Result<void> terminate() const;
  // CloseHandle; the process runs on.
  void close() { fd_.reset(); }

 private:
  friend struct MachineProcessAccess;
  std::uint32_t pid_ = 0;
  base::UniqueFd fd_;
};

// ERROR_INVALID_PARAMETER for pid 0 or a process that does not exist (any more).
Win32Result<MachineProcess> open_machine_process(std::uint32_t pid);

// What a process's id names now, read through a handle opened and closed here: a caller
// holding an earlier reading of a process (id, creation time, image) tells by it whether the
// id still names that process, with no lock of its own and without asking whoever started
// it (an id is reused only by a process started later).
struct ProcessStart {
  std::uint64_t creation_time = 0;  // GetProcessTimes: 100-ns intervals since 1601-01-01 UTC
  std::string image_path;           // UTF-8
};

// ERROR_INVALID_PARAMETER when no process has that id or it has ended (a process not yet
// reaped included); ERROR_ACCESS_DENIED when it cannot be read.
Win32Result<ProcessStart> query_process_start(std::uint32_t pid);

}  // namespace quelto::winport
