#include "winport/create_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_read.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "winport/linux/child_signals.h"
#include "winport/linux/exec_child.h"
#include "winport/sim/sim_launch.h"
#include "winport/world.h"

namespace quelto::winport {

using exec_child::exec_program;
using exec_child::exec_vectors;
using exec_child::ExecVectors;
using exec_child::kRecordsCap;
using exec_child::kRecordSize;
using exec_child::write_record;

Win32Result<std::uint32_t> create_detached_process(const DetachedProcessRequest& request) {
  // A Windows program is one of the world's files: recorded as launched, never run.
  if (is_drive_letter_path(request.application)) return start_world_program(request, world());
  // The start goes through an intermediate child that ends at once, so the program is
  // nobody's child here and nothing has to wait for it; a close-on-exec pipe carries the
  // exec failure (or the id of the started process) back.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::win32_error_from_errno(errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  ExecVectors vectors = exec_vectors(request);

  const pid_t middle = ::fork();
  if (middle < 0) return base::fail(base::win32_error_from_errno(errno));
  if (middle == 0) {
    read_end.reset();
    restore_default_signals_in_child();
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) {
      write_record(pipe_fds[1], 'E', errno);
      ::_exit(0);
    }
    if (child > 0) {
      write_record(pipe_fds[1], 'P', child);
      ::_exit(0);
    }
    exec_program(request, vectors, pipe_fds[1]);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Up to two records, in either order: the intermediate child's 'P', and the program's
  // 'E' when its start failed (a started program's exec closed the pipe silently).
  const std::string got = base::read_whole_file(read_end.get(), kRecordsCap).value_or(std::string());
  std::int32_t pid = 0;
  for (std::size_t at = 0; at + kRecordSize <= got.size(); at += kRecordSize) {
    std::int32_t value = 0;
    std::memcpy(&value, got.data() + at + 1, sizeof value);
    if (got[at] == 'E') return base::fail(base::win32_error_from_errno(value));
    if (got[at] == 'P') pid = value;
  }
  if (pid <= 0) return base::fail(kErrorGenFailure);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace quelto::winport
