#pragma once
// CreateProcessW for a program of this machine's own file system that the caller does not
// wait for: the process and thread handles are closed at once.

#include <cstdint>
#include <string>
#include <vector>

#include "winport/win32_errors.h"

namespace quelto::winport {

inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

struct DetachedProcessRequest {
  std::string application;             // full path of the program
  std::vector<std::string> arguments;  // after the program
  std::string working_directory;       // empty: the caller's
  std::uint32_t creation_flags = kCreateNoWindow;
  // Standard input, output and error connected to nothing (the null device).
  bool null_standard_streams = true;
};

// Starts the program and returns its process id without waiting for it; the environment is
// inherited unchanged. Fails with the Win32 code of the start (ERROR_FILE_NOT_FOUND for a
// missing program, ERROR_ACCESS_DENIED for one that may not run).
Win32Result<std::uint32_t> create_detached_process(const DetachedProcessRequest& request);

}  // namespace quelto::winport
