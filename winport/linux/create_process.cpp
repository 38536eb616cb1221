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

namespace quelto::winport {

namespace {

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::size_t kRecordSize = 1 + sizeof(std::int32_t);
// What the report pipe is read up to: more than both records together.
constexpr std::size_t kRecordsCap = 64;

// One tagged record on the report pipe: 'P' and the started program's id from the
// intermediate child, or 'E' and the errno of a failed start. Each goes out in a single
// write, which a pipe keeps whole (it is far below PIPE_BUF), because the two children
// write at the same time and their records may arrive in either order.
void write_record(int fd, char tag, std::int32_t value) {
  char record[1 + sizeof value];
  record[0] = tag;
  std::memcpy(record + 1, &value, sizeof value);
  (void)write_all(fd, record, sizeof record);
}

}  // namespace

Win32Result<std::uint32_t> create_detached_process(const DetachedProcessRequest& request) {
  // The start goes through an intermediate child that ends at once, so the program is
  // nobody's child here and nothing has to wait for it; a close-on-exec pipe carries the
  // exec failure (or the id of the started process) back.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::win32_error_from_errno(errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  std::vector<std::string> argv_text;
  argv_text.push_back(request.application);
  for (const std::string& a : request.arguments) argv_text.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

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
    if (request.null_standard_streams) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
      }
    }
    if (!request.working_directory.empty() && ::chdir(request.working_directory.c_str()) != 0) {
      write_record(pipe_fds[1], 'E', errno);
      ::_exit(127);
    }
    ::execv(request.application.c_str(), argv.data());
    write_record(pipe_fds[1], 'E', errno);
    ::_exit(127);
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
