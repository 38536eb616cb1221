/*
 * Wraps Linux Unix-domain stream sockets: it connects to or listens at a path, checks whether a
 * socket file has a listener, sends whole buffers, reads one byte with a time-out, and provides a
 * self-pipe that wakes poll. connect_unix and listen_unix build the address through make_address,
 * and probe_unix reuses connect_unix. Failures come back as errno values, through an out parameter
 * or errno itself.
 */
#include "winport/linux/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelto::winport {

using base::UniqueFd;

namespace {

bool make_address(const std::filesystem::path& path, sockaddr_un& addr, int& err) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The length must be strictly below sun_path so the zeroed buffer keeps a terminating NUL; an
  // empty path is reported as ENOENT.
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    err = s.empty() ? ENOENT : ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

}  // namespace

UniqueFd connect_unix(const std::filesystem::path& path, int& err) {
  err = 0;
  sockaddr_un addr;
  if (!make_address(path, addr, err)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = errno;
    return {};
  }
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    return {};
  }
  return fd;
}

UniqueFd listen_unix(const std::filesystem::path& path, mode_t mode, int& err) {
  err = 0;
  sockaddr_un addr;
  if (!make_address(path, addr, err)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = errno;
    return {};
  }
  // Linux gives the socket file the socket's own mode (less the umask) at bind.
  if (::fchmod(fd.get(), mode) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    return {};
  }
  // The chmod reapplies `mode` after the umask narrowed it at bind; on failure the file bind
  // created is unlinked so the path is free again.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    err = errno;
    ::unlink(path.c_str());
    return {};
  }
  return fd;
}

SocketProbe probe_unix(const std::filesystem::path& path) {
  SocketProbe probe;
  struct stat st {};
  // lstat reports a symlink as no socket instead of following it; ENOENT leaves exists false with
  // err 0.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) probe.err = errno;
    return probe;
  }
  probe.exists = true;
  probe.is_socket = S_ISSOCK(st.st_mode);
  if (!probe.is_socket) return probe;
  int err = 0;
  UniqueFd fd = connect_unix(path, err);
  if (fd.valid()) {
    probe.live = true;
  } else if (err != ECONNREFUSED && err != ENOENT) {
    probe.err = err;
  }
  return probe;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Partial sends are continued, e.g. 10 bytes with n = 4 leaves 6 to resend.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int recv_byte(int fd, int timeout_ms, char& out) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    break;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, &out, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n == 0 ? 0 : 1;
  }
}

WakePipe::WakePipe() {
  int fds[2];
  // Non-blocking ends keep wake from blocking on a full pipe and let drain stop at EAGAIN; if
  // pipe2 fails, valid() stays false.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
}

void WakePipe::wake() {
  const char b = 1;
  // A full pipe already wakes the reader.
  [[maybe_unused]] ssize_t n = ::write(write_.get(), &b, 1);
}

void WakePipe::drain() {
  char buf[64];
  // Reading until empty lets one wakeup absorb any number of earlier wake calls.
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace quelto::winport
