// Processes of this machine by id: a pidfd is the handle. What /proc says of the id is
// taken as the handle's process only when that process is still running after the read:
// until it has ended (and been reaped) its id cannot pass to another process.

#include "winport/machine_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/os_error.h"
#include "winport/linux/proc_stat.h"

namespace quelto::winport {

struct MachineProcessAccess {
  static MachineProcess make(std::uint32_t pid, base::UniqueFd fd) {
    MachineProcess p;
    p.pid_ = pid;
    p.fd_ = std::move(fd);
    return p;
  }
};

namespace {

// What was read of the id while the handle's process still runs; ERROR_GEN_FAILURE once it
// has ended.
template <class T>
Win32Result<T> read_while_running(const MachineProcess& process, std::optional<T> read, std::uint32_t read_error) {
  auto exited = process.has_exited();
  if (!exited) return base::fail(exited.error());
  if (*exited) return base::fail(kErrorGenFailure);
  if (!read) return base::fail(read_error);
  return std::move(*read);
}

}  // namespace

Win32Result<MachineProcess> open_machine_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return base::fail(kErrorInvalidParameter);
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!fd.valid()) {
    if (errno == ESRCH || errno == EINVAL) return base::fail(kErrorInvalidParameter);
    return base::fail(base::win32_error_from_errno(errno));
  }
  return MachineProcessAccess::make(pid, std::move(fd));
}

Win32Result<bool> MachineProcess::has_exited() const {
  if (!fd_.valid()) return base::fail(kErrorInvalidHandle);
  pollfd p{fd_.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return base::fail(base::win32_error_from_errno(errno));
  }
}

Win32Result<std::uint64_t> MachineProcess::creation_time() const {
  if (!fd_.valid()) return base::fail(kErrorInvalidHandle);
  return read_while_running(*this, linux_proc::creation_file_time(pid_), kErrorGenFailure);
}

Win32Result<std::string> MachineProcess::image_path() const {
  if (!fd_.valid()) return base::fail(kErrorInvalidHandle);
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  std::optional<std::string> read;
  if (!ec) read = path.string();
  return read_while_running(*this, std::move(read), ec ? base::win32_error_from_errno(ec.value()) : kErrorSuccess);
}

Win32Result<void> MachineProcess::terminate() const {
  if (!fd_.valid()) return base::fail(kErrorInvalidHandle);
  // A process that has ended but is not reaped yet would take the signal without a word;
  // Windows refuses to end a process that has ended.
  auto exited = has_exited();
  if (!exited) return base::fail(exited.error());
  if (*exited) return base::fail(base::kErrorAccessDenied);
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0) return {};
  if (errno == ESRCH) return base::fail(base::kErrorAccessDenied);
  return base::fail(base::win32_error_from_errno(errno));
}

Win32Result<ProcessStart> query_process_start(std::uint32_t pid) {
  auto process = open_machine_process(pid);
  if (!process) return base::fail(process.error());
  // Read while the process runs; one that has ended names nothing any more.
  auto ended = [](std::uint32_t error) { return error == kErrorGenFailure ? kErrorInvalidParameter : error; };
  auto created = process->creation_time();
  if (!created) return base::fail(ended(created.error()));
  auto image = process->image_path();
  if (!image) return base::fail(ended(image.error()));
  return ProcessStart{.creation_time = *created, .image_path = std::move(*image)};
}

}  // namespace quelto::winport
