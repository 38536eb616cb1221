#pragma once
// A native program that stands in for a PowerShell script (PowerShellSim::set_script_program):
// started by its full path with real pipes. Standard input is one end of a socket pair, so
// a write after the program has gone fails instead of raising SIGPIPE in the application.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winport/process.h"
#include "winport/process_handle.h"

namespace quelto::winport::detail {

struct NativeChild {
  pid_t pid = -1;
  std::mutex m;
  int input = -1;
  int output = -1;
  int error = -1;
  bool reaped = false;
  std::uint32_t exit_code = 0;
  std::optional<std::uint32_t> terminated_with;
  bool released = false;  // every handle closed; a reaper waits for the program
};

// Starts `program` with `arguments` (argv[1...]); standard error is a pipe when
// `error_pipe`, else discarded.
base::Result<std::shared_ptr<NativeChild>> start_native_child(const std::filesystem::path& program,
                                                              const std::vector<std::string>& arguments,
                                                              bool error_pipe);

Win32Result<std::size_t> native_write_input(NativeChild& child, std::string_view bytes);
void native_close_input(NativeChild& child);
// ReadFile on standard output (or error): 0 at its end.
Win32Result<std::size_t> native_read(NativeChild& child, bool error_stream, std::span<char> buffer);
void native_close_stream(NativeChild& child, bool error_stream);
Win32Result<std::uint32_t> native_exit_code(NativeChild& child);
Win32Result<void> native_terminate(NativeChild& child, std::uint32_t code);
WaitResult native_wait(NativeChild& child);
// CloseHandle of the process: the program runs on; it is reaped when it ends.
void native_release(const std::shared_ptr<NativeChild>& child);

}  // namespace quelto::winport::detail
