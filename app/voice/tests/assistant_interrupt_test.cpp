#include "app/voice/assistant_interrupt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "test-support/eventually.h"

namespace quelto::app::voice {
namespace {

using namespace std::chrono_literals;
using quelto::testing::kPatience;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on a free loopback port; `backlog` as listen() takes it.
int listening_socket(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// A listener on a free loopback port that reads each connection until its peer closes it
// and keeps what came on each.
class Listener {
 public:
  Listener() {
    fd_ = listening_socket(4, port_);
    thread_ = std::thread([this] {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      for (;;) {
        // A connection already waiting is taken even when the listener is closing.
        const int ready = ::poll(&p, 1, 20);
        if (ready == 0 && closing_.load()) return;
        if (ready <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got = read_all(c);
        ::close(c);
        std::lock_guard g(m_);
        received_.push_back(std::move(got));
      }
    });
  }
  ~Listener() {
    closing_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> received() const {
    std::lock_guard g(m_);
    return received_;
  }

 private:
  // Reads until the peer closes; the bytes read.
  static std::string read_all(int c) {
    std::string got;
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> received_;
};

// A port where a connection can never complete: the listener's queue is full (one
// connection that it never takes), so the system drops every further attempt.
class FullListener {
 public:
  FullListener() {
    fd_ = listening_socket(0, port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port_);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// The request on a thread of its own while the manual clock stands still: its answer, or
// nullopt when it was still waiting after the patience (the clock then goes past every
// deadline, so that it ends).
std::optional<bool> answer_with_the_clock_standing(const InterruptTarget& target, base::ManualClock& clock) {
  auto sent = std::async(std::launch::async, [target] { return send_assistant_interrupt(target); });
  if (sent.wait_for(kPatience) == std::future_status::ready) return sent.get();
  clock.advance(1h);
  (void)sent.get();
  return std::nullopt;
}

// The listener is this process's: it stands for the managed child's.
bool held_here(const assistant::BridgeConnection& connection) {
  return assistant::connection_served_by(static_cast<std::uint32_t>(::getpid()), connection);
}

// No managed child runs in this process: whoever listens is not ours, and hears nothing.
TEST(AssistantInterrupt, AListenerThatIsNotTheChildHearsNothing) {
  base::ManualClock clock;
  std::vector<std::string> received;
  {
    Listener listener;
    EXPECT_EQ(answer_with_the_clock_standing(InterruptTarget{.port = listener.port(), .clock = &clock}, clock), false);
    received = listener.received();
  }  // the listener takes what still waits before it closes
  for (const std::string& bytes : received) EXPECT_EQ(bytes, "");
}

TEST(AssistantInterrupt, TheListenerGetsExactlyTheRequestAndThenTheClose) {
  base::ManualClock clock;
  std::vector<std::string> received;
  {
    Listener listener;
    const InterruptTarget target{.port = listener.port(), .clock = &clock, .admit_peer = held_here};
    EXPECT_EQ(answer_with_the_clock_standing(target, clock), true);
    ASSERT_TRUE(quelto::testing::eventually([&] { return !listener.received().empty(); }));
    received = listener.received();
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 85u);
  EXPECT_EQ(received[0], kInterruptRequest);
}

TEST(AssistantInterrupt, NothingIsSentUnlessTheModuleAndThePowerAreBothOn) {
  base::ManualClock clock;
  std::vector<std::string> received;
  {
    Listener listener;
    const InterruptTarget target{.port = listener.port(), .clock = &clock, .admit_peer = held_here};
    EXPECT_FALSE(interrupt_assistant_for_voice(false, true, target));
    EXPECT_FALSE(interrupt_assistant_for_voice(true, false, target));
    // Both on: the one request that arrives, after any the refused calls would have started.
    EXPECT_TRUE(interrupt_assistant_for_voice(true, true, target));
    ASSERT_TRUE(quelto::testing::eventually([&] { return !listener.received().empty(); }));
    received = listener.received();
  }
  EXPECT_EQ(received, std::vector<std::string>{std::string(kInterruptRequest)});
}

// With nobody on the port the request ends without waiting for any deadline: the clock
// never moves while it runs.
TEST(AssistantInterrupt, NoListenerEndsTheRequestAtOnce) {
  std::uint16_t port = 0;
  ::close(listening_socket(1, port));  // the port is free: nobody listens
  base::ManualClock clock;
  EXPECT_EQ(answer_with_the_clock_standing(InterruptTarget{.port = port, .clock = &clock}, clock), false);
}

// A connection that cannot complete keeps neither the voice start (it returns while the
// request waits) nor the request past its deadline by the clock.
TEST(AssistantInterrupt, AStalledConnectionEndsAtItsDeadlineAndTheVoiceStartDoesNotWaitForIt) {
  // The detached request of the voice start may outlive this test: its clock lives on.
  static base::ManualClock& clock = *new base::ManualClock;
  FullListener listener;
  const InterruptTarget target{.port = listener.port(), .connect_timeout = 200ms, .overall_deadline = 500ms,
                               .clock = &clock, .admit_peer = held_here};
  // The request cannot end while the clock stands still, so this returning shows it did not
  // wait for it.
  EXPECT_TRUE(interrupt_assistant_for_voice(true, true, target));

  auto sent = std::async(std::launch::async, [target] { return send_assistant_interrupt(target); });
  // The clock goes on in steps of the connection's time-out until the request gives up; a
  // step taken before the request read the clock only makes it look again.
  const bool ended = quelto::testing::eventually([&] {
    if (sent.wait_for(0ms) == std::future_status::ready) return true;
    clock.advance(target.connect_timeout);
    return false;
  });
  if (!ended) clock.advance(1h);
  EXPECT_TRUE(ended) << "the stalled request never ended";
  EXPECT_FALSE(sent.get());
  clock.advance(1h);  // the voice start's request ends too
}

}  // namespace
}  // namespace quelto::app::voice
