#include "base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "test-support/eventually.h"

namespace quelto::base {
namespace {

using namespace std::chrono_literals;
using quelto::testing::kPatience;

// Every step given the patience, to whoever listens.
const LoopbackSendLimits kToAnyPeer{.connect = kPatience, .overall = kPatience, .admit = admit_any_loopback_peer};

// A loopback port, listening or not, whose first connection `serve` gets on a thread of its
// own. A `receive_buffer` other than 0 shrinks the accepted socket's buffer (it fills up
// after a few bytes).
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve, int receive_buffer = 0) {
    if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (!serve) return;  // bound, so the port stays this test's, but nobody listens
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (c.valid()) serve(c.get());
    });
  }
  ~Listener() {
    ::shutdown(fd_.get(), SHUT_RDWR);  // ends an accept still waiting
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string read_to_end(int c) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(Loopback, SendsEveryByteAndHandsOverTheConnection) {
  // More than the socket buffers hold, so sending has to wait for the reader.
  std::string request(4 << 20, '\0');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7);
  std::string received;
  {
    Listener listener([&](int c) {
      received = read_to_end(c);
      (void)::send(c, "ok", 2, MSG_NOSIGNAL);
    });
    auto socket = send_to_loopback(listener.port(), request, kToAnyPeer);
    ASSERT_TRUE(socket) << socket.error().message;
    // The caller may read the reply: the listener answers once the sending side is shut.
    ASSERT_EQ(::shutdown(socket->get(), SHUT_WR), 0);
    std::string reply;
    ASSERT_TRUE(quelto::testing::eventually([&] {
      char buf[8];
      const ssize_t n = ::recv(socket->get(), buf, sizeof buf, 0);
      if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
      return n == 0;
    }));
    EXPECT_EQ(reply, "ok");
  }
  EXPECT_EQ(received.size(), request.size());
  EXPECT_TRUE(received == request);
}

TEST(Loopback, FailuresCarryTheirCondition) {
  Listener nobody(nullptr);
  auto refused = send_to_loopback(nobody.port(), "x", {.admit = admit_any_loopback_peer});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_from_errno(ECONNREFUSED));

  // A listener that takes the request one byte at a time, never stalling for long: the
  // overall limit still ends the send.
  std::atomic<bool> done{false};
  Listener trickles(
      [&](int c) {
        char byte = 0;
        while (!done.load() && ::recv(c, &byte, 1, 0) == 1) {
        }
      },
      1);
  auto timed_out =
      send_to_loopback(trickles.port(), std::string(8 << 20, 'x'),
                       {.connect = kPatience, .overall = 300ms, .admit = admit_any_loopback_peer});
  done = true;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), os_error_from_errno(ETIMEDOUT));
}

// A peer check that is missing admits nobody, as a refusing one does: a caller says whom it
// sends to, every peer included.
TEST(Loopback, WithoutAPeerCheckNothingIsSent) {
  std::string received = "(no connection)";
  {
    Listener listener([&](int c) { received = read_to_end(c); });
    auto refused = send_to_loopback(listener.port(), "report", {.connect = kPatience, .overall = kPatience});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), os_error_from_errno(ECONNABORTED));
  }
  EXPECT_EQ(received, "(no connection)");
}

TEST(Loopback, WaitingForTheCloseEndsWithThePeerOrTheLimit) {
  // The peer closes once it has read to the end (which the shut sending side makes).
  {
    Listener closes([](int c) { (void)read_to_end(c); });
    auto socket = send_to_loopback(closes.port(), "report", kToAnyPeer);
    ASSERT_TRUE(socket) << socket.error().message;
    EXPECT_TRUE(shut_and_wait_for_close(socket->get(), kPatience));
  }
  // A peer that keeps the connection and talks without end does not hold the caller.
  std::atomic<bool> done{false};
  Listener chatty([&](int c) {
    while (!done.load() && ::send(c, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::yield();
  });
  auto socket = send_to_loopback(chatty.port(), "report", kToAnyPeer);
  ASSERT_TRUE(socket) << socket.error().message;
  EXPECT_FALSE(shut_and_wait_for_close(socket->get(), 200ms));
  done = true;
}

}  // namespace
}  // namespace quelto::base
