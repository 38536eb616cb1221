#include "base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"

namespace quelto::base {

namespace {

// How long one poll waits before the clock is read again.
constexpr long long kLookAgainMs = 20;

// Waits for `events` on `fd` until `until` by `clock`: 0 once they came, else the errno
// that ends the wait (ETIMEDOUT when the time is up).
int wait_for_events(int fd, short events, Clock& clock, Clock::Instant until) {
  for (;;) {
    // Rounded up, so a wait never ends a fraction of a millisecond early and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock.now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // Each poll waits the shorter of the time left and the slice. With 55 ms left, it waits 20,
    // then 20, then 15 ms.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kLookAgainMs)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // When a slice times out, the loop reads the clock again and works out the time left.
    if (n == 0) continue;  // looks at the clock again
    // An error or hang-up is left for the next call on the socket to report.
    return 0;
  }
}

}  // namespace

bool admit_any_loopback_peer(std::uint16_t) { return true; }

Result<UniqueFd> send_to_loopback(std::uint16_t port, std::string_view bytes, const LoopbackSendLimits& limits) {
  // No check admits nobody: nothing is connected.
  if (!limits.admit) return fail(os_error_from_errno(ECONNABORTED));
  Clock& clock = limits.clock != nullptr ? *limits.clock : default_clock();
  const auto start = clock.now();
  const auto overall = start + limits.overall;
  // Connecting gets the earlier of the two deadlines. For example, overall 1 s and connect 200 ms
  // give 200 ms.
  const auto connect_until = std::min(overall, start + limits.connect);

  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(os_error_from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally returns EINPROGRESS. Writability then marks the end of the
    // attempt, and SO_ERROR gives its outcome.
    if (errno != EINPROGRESS) return fail(os_error_from_errno(errno));
    if (const int err = wait_for_events(socket.get(), POLLOUT, clock, connect_until); err != 0) {
      return fail(os_error_from_errno(err));
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(os_error_from_errno(errno));
    if (error != 0) return fail(os_error_from_errno(error));
  }
  {
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return fail(os_error_from_errno(errno));
    }
    // The callback is given this end's local port, read after the connect; a refusal ends the call
    // with ECONNABORTED before any byte is sent.
    if (!limits.admit(ntohs(local.sin_port))) return fail(os_error_from_errno(ECONNABORTED));
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal. Waits
    // while sending use the overall deadline, not the connect one.
    const ssize_t n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int err = wait_for_events(socket.get(), POLLOUT, clock, overall); err != 0) return fail(os_error_from_errno(err));
      continue;
    }
    // A zero return from send with bytes still left is reported as EPIPE.
    return fail(os_error_from_errno(n < 0 ? errno : EPIPE));
  }
  return socket;
}

Result<std::string> read_from_loopback(int socket, std::size_t max_bytes, const LoopbackReadLimits& limits) {
  Clock& clock = limits.clock != nullptr ? *limits.clock : default_clock();
  const auto overall = clock.now() + limits.overall;
  std::string got;
  char chunk[1024];
  while (got.size() < max_bytes) {
    // want never goes past the room left, so the result never exceeds max_bytes. Reading stops at
    // that size or when the peer closes (recv returns 0).
    const std::size_t want = std::min(sizeof chunk, max_bytes - got.size());
    const ssize_t n = ::recv(socket, chunk, want, 0);
    if (n == 0) break;
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_from_errno(errno));
    // Each wait is bounded by the earlier of two deadlines. For example, each = 100 ms with 50 ms
    // of overall time left waits at most 50 ms.
    const auto until = std::min(overall, clock.now() + limits.each);
    if (const int err = wait_for_events(socket, POLLIN, clock, until); err != 0) return fail(os_error_from_errno(err));
  }
  return got;
}

bool shut_and_wait_for_close(int socket, std::chrono::milliseconds limit) {
  Clock& clock = default_clock();
  const auto until = clock.now() + limit;
  // Closing the write side signals end of input to the peer. The loop then throws away incoming
  // data until the peer closes, and a reset also counts as closed. A timeout or any other error
  // gives false.
  if (::shutdown(socket, SHUT_WR) != 0) return false;
  char discard[256];
  for (;;) {
    const ssize_t n = ::recv(socket, discard, sizeof discard, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (wait_for_events(socket, POLLIN, clock, until) != 0) return false;
  }
}

}  // namespace quelto::base
