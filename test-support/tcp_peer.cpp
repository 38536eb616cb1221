/*
 * Every read goes through read_some, which appends to received_ and sets ended_ once the peer
 * closes or resets. read_until and read_to_end loop over it against a deadline, and
 * open_and_unanswered peeks without consuming anything.
 */
#include "test-support/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "test-support/eventually.h"

namespace quelto::testing {

TcpPeer::TcpPeer(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The option is set before connect, so the smaller buffer applies from the start of the
  // connection.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // fd_ of -1 marks a peer that never connected; connected(), send and the reads then report
    // false.
    fd_ = -1;
  }
}

TcpPeer::~TcpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpPeer::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // With MSG_NOSIGNAL, writing to a closed connection returns an error instead of raising
    // SIGPIPE; a partial write loops on the remainder.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool TcpPeer::read_some(std::chrono::milliseconds bound) {
  if (fd_ < 0 || ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
  if (ready <= 0) return false;
  std::array<char, 65536> buf{};
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  // An interrupted read counts as progress, so callers try again.
  if (n < 0 && errno == EINTR) return true;
  // 0 is an orderly close and a negative result is a reset or another error; either one ends the
  // connection for good.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  received_.append(buf.data(), static_cast<std::size_t>(n));
  return true;
}

bool TcpPeer::read_until(std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (received_.find(needle) == std::string::npos) {
    // Each read may wait the full kPatience, so a call can overrun the deadline by up to one more
    // kPatience.
    if (std::chrono::steady_clock::now() >= deadline || !read_some(kPatience)) return false;
  }
  return true;
}

bool TcpPeer::read_to_end(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (!read_some(left) && !ended_)) return false;
  }
  return true;
}

bool TcpPeer::read_to_end() { return read_to_end(kPatience); }

bool TcpPeer::open_and_unanswered() {
  if (fd_ < 0 || ended_ || !received_.empty()) return false;
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means open with nothing pending; 0 (closed), a byte (answered) or any other error
    // gives false, and MSG_PEEK leaves the byte in the socket.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace quelto::testing
