/*
 * Runs a loopback HTTP listener for tests. The constructor binds a port the system picks and
 * starts an acceptor thread, which polls every 20 ms and gives each accepted connection its own
 * serving thread. Each serving thread reads one request, then under the mutex records it and
 * copies the current reply. It sends that reply whole or a byte at a time, and may hold the
 * connection open until closing is set. The destructor sets closing and joins the acceptor first,
 * so no thread is added after it collects `threads_`. It then joins every serving thread and
 * closes the listener last.
 */
#include "app/assistant/tests/fake_bridge.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quelto::app::assistant::fakes {
namespace {

// The request's head and, by its Content-Length, its body.
std::string read_request(int client) {
  std::string got;
  char buffer[4096];
  for (;;) {
    pollfd p{.fd = client, .events = POLLIN, .revents = 0};
    // A client silent for 10 s, or one that closes, ends the read with whatever arrived, which may
    // be nothing; `serve` still records it.
    if (::poll(&p, 1, 10000) <= 0) return got;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    const std::size_t at = got.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". The header counts only when it sits inside the head,
    // and only in exactly this spelling; otherwise the body is taken as empty.
    if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
    // The whole request is the head, its four-byte terminator and the body. For example, a head
    // ending at 100 with a length of 20 needs 124 bytes.
    if (got.size() >= end + 4 + length) return got;
  }
}

}  // namespace

FakeReply json_reply(int code, const std::string& body) {
  FakeReply r;
  r.bytes = "HTTP/1.1 " + std::to_string(code) + " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

FakeBridge::FakeBridge(FakeReply reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  (void)::listen(fd_, 16);
  acceptor_ = std::thread([this] {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    while (!closing_.load()) {
      // The short poll timeout lets the loop see `closing_` within about 20 ms, so the
      // destructor's join does not wait on a blocked `accept4`.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard g(m_);
      threads_.emplace_back([this, client] { serve(client); });
    }
  });
}

FakeBridge::~FakeBridge() {
  closing_ = true;
  // The acceptor is joined before `threads_` is swapped out, so no thread can be appended to a
  // vector nobody will join.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(fd_);
}

void FakeBridge::set_reply(FakeReply reply) {
  std::lock_guard g(m_);
  reply_ = std::move(reply);
}

std::vector<std::string> FakeBridge::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

std::size_t FakeBridge::requests_sent() const {
  std::lock_guard g(m_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [](const std::string& r) { return !r.empty(); }));
}

void FakeBridge::serve(int client) {
  std::string request = read_request(client);
  FakeReply reply;
  {
    std::lock_guard g(m_);
    requests_.push_back(std::move(request));
    // The reply is copied under the lock, so a concurrent `set_reply` changes only later
    // connections.
    reply = reply_;
  }
  if (reply.trickle.count() == 0) {
    (void)::send(client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
  } else {
    for (char c : reply.bytes) {
      if (closing_.load()) break;
      // A failed one-byte send means the client went away mid-reply; the flag stays set for the
      // bridge's lifetime.
      if (::send(client, &c, 1, MSG_NOSIGNAL) != 1) {
        early_close_ = true;
        break;
      }
      std::this_thread::sleep_for(reply.trickle);
    }
  }
  // Holds the connection until the client closes it (recv of zero or an error) or `hang_up` or the
  // destructor sets `closing_`.
  while (reply.keep_open && !closing_.load()) {
    pollfd p{.fd = client, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) > 0) {
      char byte;
      if (::recv(client, &byte, 1, 0) <= 0) break;
    }
  }
  ::close(client);
}

}  // namespace quelto::app::assistant::fakes
