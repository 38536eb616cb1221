#include "app/voice/assistant_interrupt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quelto::app::voice {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A listener on a free loopback port that runs `serve` on the first connection.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // A connection already waiting is taken even when the listener is closing.
      while (::poll(&p, 1, 20) == 0) {
        if (closing_.load()) return;
      }
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~Listener() {
    closing_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// Reads until the peer closes; the bytes read.
std::string read_all(int c) {
  std::string got;
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(AssistantInterrupt, TheListenerGetsExactlyTheRequestAndThenTheClose) {
  std::string received;
  {
    Listener listener([&received](int c) { received = read_all(c); });
    EXPECT_TRUE(send_assistant_interrupt(InterruptTarget{.port = listener.port(), .connect_timeout = 200ms, .overall_deadline = 500ms}));
  }
  EXPECT_EQ(received.size(), 85u);
  EXPECT_EQ(received, kInterruptRequest);
}

TEST(AssistantInterrupt, NothingIsSentUnlessTheModuleAndThePowerAreBothOn) {
  std::atomic<bool> connected{false};
  Listener listener([&connected](int) { connected = true; });
  const InterruptTarget target{.port = listener.port(), .connect_timeout = 200ms, .overall_deadline = 500ms};
  EXPECT_FALSE(interrupt_assistant_for_voice(false, true, target));
  EXPECT_FALSE(interrupt_assistant_for_voice(true, false, target));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(connected.load());
}

TEST(AssistantInterrupt, NoListenerEndsTheRequestAtOnce) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  ::close(probe);  // the port is free: nobody listens
  const auto start = Steady::now();
  EXPECT_FALSE(send_assistant_interrupt(InterruptTarget{.port = port, .connect_timeout = 200ms, .overall_deadline = 500ms}));
  EXPECT_LT(Steady::now() - start, 300ms);
}

TEST(AssistantInterrupt, AListenerThatTricklesOrStallsCannotKeepTheRequestPastItsDeadline) {
  // It takes one byte at a time, slowly, and answers one byte at a time: the request ends
  // within its overall deadline, and the start path returns at once meanwhile.
  std::atomic<bool> stop{false};
  Listener listener(
      [&stop](int c) {
        char byte = 0;
        while (!stop.load() && ::recv(c, &byte, 1, 0) == 1) {
          (void)::send(c, "H", 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(50ms);
        }
      },
      1);
  const InterruptTarget target{.port = listener.port(), .connect_timeout = 200ms, .overall_deadline = 500ms};
  const auto start = Steady::now();
  EXPECT_TRUE(interrupt_assistant_for_voice(true, true, target));
  EXPECT_LT(Steady::now() - start, 50ms) << "the voice start waited for the bridge";
  const auto sent_at = Steady::now();
  (void)send_assistant_interrupt(target);
  EXPECT_LT(Steady::now() - sent_at, 700ms);
  stop = true;
}

}  // namespace
}  // namespace quelto::app::voice
