// A process's start and image from /proc/<pid>: its stat's start time and its exe link.

#include "winport/process_start.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/os_error.h"
#include "winport/linux/proc_stat.h"

namespace quelto::winport {

Win32Result<ProcessStart> query_process_start(std::uint32_t pid) {
  if (pid == 0) return base::fail(kErrorInvalidParameter);
  const auto before = linux_proc::read_proc_stat(pid);
  if (!before || !linux_proc::alive(*before)) return base::fail(kErrorInvalidParameter);
  const auto created = linux_proc::creation_file_time(pid);
  std::error_code ec;
  const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) {
    return base::fail(ec.value() == ENOENT || ec.value() == ESRCH ? kErrorInvalidParameter
                                                                  : base::win32_error_from_errno(ec.value()));
  }
  // The id is read three times: its stat again after the link, so that a process that ended
  // and whose id was reused meanwhile is not read as start of one and image of the other.
  const auto after = linux_proc::read_proc_stat(pid);
  if (!created || !after || !linux_proc::alive(*after) || after->start_ticks != before->start_ticks) {
    return base::fail(kErrorInvalidParameter);
  }
  return ProcessStart{.creation_time = *created, .image_path = image.string()};
}

}  // namespace quelto::winport
