#pragma once
// A running process of the machine by its id, read without a handle kept: OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION, GetProcessTimes' creation time and
// QueryFullProcessImageNameW, then CloseHandle. An id is reused only by a process started
// later, so a caller holding an earlier reading of a process (id, creation time, image) can
// tell whether the id still names that process, with no lock of its own and without asking
// whoever started it. Real, not simulated.

#include <cstdint>
#include <string>

#include "winport/win32_errors.h"

namespace quelto::winport {

struct ProcessStart {
  std::uint64_t creation_time = 0;  // GetProcessTimes: 100-ns intervals since 1601-01-01 UTC
  std::string image_path;           // UTF-8
};

// ERROR_INVALID_PARAMETER when no process has that id or it has ended (a process not yet
// reaped included); ERROR_ACCESS_DENIED when it cannot be read.
Win32Result<ProcessStart> query_process_start(std::uint32_t pid);

}  // namespace quelto::winport
