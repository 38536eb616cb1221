#include "app/voice/assistant_interrupt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/clock.h"

namespace quelto::app::voice {
namespace {

// How long one poll waits before the clock is read again: the deadlines are the clock's.
constexpr int kLookAgainMs = 20;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until `until` by `clock`; false on a time-out or an error.
bool wait_for(int fd, short events, base::Clock& clock, base::Clock::Instant until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock.now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kLookAgainMs)));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    return n == 1 && (p.revents & events) != 0;
  }
}

}  // namespace

bool send_assistant_interrupt(const InterruptTarget& target) {
  base::Clock& clock = target.clock != nullptr ? *target.clock : base::default_clock();
  const auto start = clock.now();
  const auto overall = start + target.overall_deadline;
  const auto connect_until = std::min(overall, start + target.connect_timeout);

  Socket s;
  if (s.fd() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(target.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_for(s.fd(), POLLOUT, clock, connect_until)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  std::size_t sent = 0;
  while (sent < kInterruptRequest.size()) {
    const ssize_t n =
        ::send(s.fd(), kInterruptRequest.data() + sent, kInterruptRequest.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(s.fd(), POLLOUT, clock, overall)) continue;
    return false;
  }
  return true;
}

bool interrupt_assistant_for_voice(bool assistant_module_on, bool assistant_powered, const InterruptTarget& target) {
  if (!assistant_module_on || !assistant_powered) return false;
  try {
    std::thread([target] { (void)send_assistant_interrupt(target); }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread, no interrupt: the voice goes on
  }
  return true;
}

}  // namespace quelto::app::voice
