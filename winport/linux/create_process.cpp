#include "winport/create_process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file_read.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "winport/linux/child_signals.h"
#include "winport/linux/proc_stat.h"
#include "winport/process_handle.h"
#include "winport/sim/sim_launch.h"
#include "winport/world.h"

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

// The caller's environment with `overrides` set over it: names set again leave the
// inherited entry out and come last, in the order given.
std::vector<std::string> environment_block(const std::vector<std::string>& overrides) {
  std::vector<std::string> names;
  for (const std::string& entry : overrides) names.push_back(entry.substr(0, entry.find('=')));
  std::vector<std::string> block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& n : names) replaced = replaced || n == name;
    if (!replaced) block.push_back(entry);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    // A later entry of the same name wins.
    bool later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) later = later || names[j] == names[i];
    if (!later) block.push_back(overrides[i]);
  }
  return block;
}


// The program's argument and environment vectors, made before the fork: nothing is
// allocated in the child.
struct ExecVectors {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecVectors exec_vectors(const DetachedProcessRequest& request) {
  ExecVectors v;
  v.argv_text.push_back(request.application);
  for (const std::string& a : request.arguments) v.argv_text.push_back(a);
  v.env_text = environment_block(request.environment);
  for (std::string& a : v.argv_text) v.argv.push_back(a.data());
  v.argv.push_back(nullptr);
  for (std::string& e : v.env_text) v.envp.push_back(e.data());
  v.envp.push_back(nullptr);
  return v;
}

// In the forked child that becomes the program: its streams, folder and exec; a failure is
// reported on `report_fd` as an 'E' record.
[[noreturn]] void exec_program(const DetachedProcessRequest& request, ExecVectors& v, int report_fd) {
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
    write_record(report_fd, 'E', errno);
    ::_exit(127);
  }
  ::execve(request.application.c_str(), v.argv.data(), v.envp.data());
  write_record(report_fd, 'E', errno);
  ::_exit(127);
}

}  // namespace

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

// --- Kept processes ----------------------------------------------------------------------

namespace quelto::winport {

struct KeptProcessAccess {
  static KeptProcess make(std::uint32_t pid, std::uint64_t creation_time, base::UniqueFd pidfd) {
    KeptProcess p;
    p.pid_ = pid;
    p.creation_time_ = creation_time;
    p.pidfd_ = std::move(pidfd);
    return p;
  }
};

namespace {

// waitid's P_PIDFD (Linux 5.4), which older C headers lack.
constexpr auto kIdPidfd = static_cast<idtype_t>(3);

}  // namespace

KeptProcess::KeptProcess(KeptProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      creation_time_(std::exchange(other.creation_time_, 0)),
      pidfd_(std::move(other.pidfd_)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

KeptProcess& KeptProcess::operator=(KeptProcess&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, 0);
    creation_time_ = std::exchange(other.creation_time_, 0);
    pidfd_ = std::move(other.pidfd_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

KeptProcess::~KeptProcess() { close(); }

void KeptProcess::close() {
  // A program still running is left to run; it is reaped by whoever inherits it once this
  // process ends (its start put it in a session of its own).
  pidfd_.reset();
  pid_ = 0;
}

Win32Result<bool> KeptProcess::has_exited() {
  if (!pidfd_.valid()) return base::fail(kErrorInvalidHandle);
  if (exit_code_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(kIdPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    return base::fail(base::win32_error_from_errno(errno));
  }
  if (info.si_pid == 0) return false;
  exit_code_ = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                          : static_cast<std::uint32_t>(128 + info.si_status);
  return true;
}

Win32Result<std::uint32_t> KeptProcess::exit_code() {
  auto exited = has_exited();
  if (!exited) return base::fail(exited.error());
  return *exited ? *exit_code_ : kStillActive;
}

Win32Result<std::string> KeptProcess::image_path() const {
  if (!pidfd_.valid()) return base::fail(kErrorInvalidHandle);
  if (exit_code_) return base::fail(kErrorGenFailure);
  std::error_code ec;
  // Not reaped yet, so the id still names this process.
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  if (ec) return base::fail(base::win32_error_from_errno(ec.value()));
  return path.string();
}

Win32Result<KeptProcess> create_kept_process(const DetachedProcessRequest& request) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::win32_error_from_errno(errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  ExecVectors vectors = exec_vectors(request);

  // A child of this process, so the handle below names it until it is reaped here.
  const pid_t child = ::fork();
  if (child < 0) return base::fail(base::win32_error_from_errno(errno));
  if (child == 0) {
    read_end.reset();
    restore_default_signals_in_child();
    ::setsid();
    exec_program(request, vectors, pipe_fds[1]);
  }
  write_end.reset();
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  const std::string got = base::read_whole_file(read_end.get(), kRecordsCap).value_or(std::string());
  if (got.size() >= kRecordSize && got[0] == 'E') {
    std::int32_t value = 0;
    std::memcpy(&value, got.data() + 1, sizeof value);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail(base::win32_error_from_errno(value));
  }
  if (!pidfd.valid()) return base::fail(base::win32_error_from_errno(errno));
  const auto created = linux_proc::creation_file_time(static_cast<std::uint32_t>(child));
  return KeptProcessAccess::make(static_cast<std::uint32_t>(child), created.value_or(0), std::move(pidfd));
}

}  // namespace quelto::winport
