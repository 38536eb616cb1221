#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>

#include "base/clock.h"
#include "winport/process.h"
#include "winport/tests/test_support.h"
#include "test-support/joining_thread.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::run_child;

constexpr const char* kEventName = "Local\\Quelto-GracefulExit";
// A bound against a broken implementation hanging the test, not a timing assertion.
constexpr auto kBound = 20s;

class NamedEventTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return runtime_.runtime() / "event-Quelto-GracefulExit.sock"; }

  static bool signaled_now(const NamedEvent& e) {
    return e.wait_until(base::default_clock().now()) == WaitResult::signaled;
  }
  static bool signaled_within_bound(const NamedEvent& e) {
    return e.wait_until(base::default_clock().now() + kBound) == WaitResult::signaled;
  }

  test_support::RuntimeDirScope runtime_;
};

TEST_F(NamedEventTest, CreatedNonSignalledAndSetStaysSignalled) {
  auto e = create_event(kEventName);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->last_error, 0u);
  EXPECT_FALSE(signaled_now(e->handle));
  ASSERT_TRUE(e->handle.set());
  // Manual reset: every later wait sees it.
  EXPECT_TRUE(signaled_now(e->handle));
  EXPECT_EQ(e->handle.wait(), WaitResult::signaled);

  e->handle.close();
  EXPECT_EQ(e->handle.wait(), WaitResult::failed);
  EXPECT_FALSE(e->handle.set());
}

TEST_F(NamedEventTest, HandlesOfOneProcessShareTheObject) {
  auto a = create_event(kEventName);
  ASSERT_TRUE(a);
  auto b = create_event("Quelto-GracefulExit");  // the same name in the session namespace
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->already_exists());
  auto waiter = quelto::testing::start_task([&] { return b->handle.wait(); }, [&] { (void)a->handle.set(); });
  ASSERT_TRUE(a->handle.set());
  EXPECT_EQ(waiter.get(), WaitResult::signaled);
}

TEST_F(NamedEventTest, SetBeforeAnyoneCreatesItIsNotLost) {
  ASSERT_EQ(run_child({"set-event", kEventName}), "set");
  auto e = create_event(kEventName);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->already_exists());
  EXPECT_TRUE(signaled_now(e->handle));

  // The kept set belonged to that event: once it is gone, a new one starts unsignalled.
  e->handle.close();
  auto again = create_event(kEventName);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->already_exists());
  EXPECT_FALSE(signaled_now(again->handle));
}

TEST_F(NamedEventTest, SetFromAnotherProcessWakesAWaiter) {
  auto e = create_event(kEventName);
  ASSERT_TRUE(e);
  auto waiter = std::async(std::launch::async, [&] { return signaled_within_bound(e->handle); });
  EXPECT_EQ(run_child({"set-event", kEventName}), "set");
  EXPECT_TRUE(waiter.get());
}

TEST_F(NamedEventTest, StaleSocketIsReplaced) {
  // A socket left by a crashed process: bound, then closed without removing the file.
  std::filesystem::create_directories(runtime_.runtime());
  ::chmod(runtime_.runtime().c_str(), 0700);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto e = create_event(kEventName);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->last_error, 0u);
  EXPECT_FALSE(signaled_now(e->handle));
  // This process listens now: a set from outside reaches it.
  EXPECT_EQ(run_child({"set-event", kEventName}), "set");
  EXPECT_TRUE(signaled_within_bound(e->handle));

  // Closing the last handle removes the socket.
  e->handle.close();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(NamedEventTest, WaitWithDeadlineTimesOut) {
  base::ManualClock clock;
  auto e = create_event(kEventName, clock);
  ASSERT_TRUE(e);
  auto waiter = quelto::testing::start_task([&] { return e->handle.wait_until(clock.now() + 5s); }, [&] { clock.advance(5s); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  EXPECT_EQ(waiter.get(), WaitResult::timeout);
}

TEST_F(NamedEventTest, OpensTheEventAnotherProcessHolds) {
  ChildProcess holder({"hold-event", kEventName});
  ASSERT_EQ(holder.read_line(), "created");
  auto e = create_event(kEventName);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->already_exists());
  EXPECT_FALSE(signaled_now(e->handle));

  EXPECT_EQ(run_child({"set-event", kEventName}), "set");
  EXPECT_TRUE(signaled_within_bound(e->handle));
}

TEST_F(NamedEventTest, SetReachesWaitersOfOtherProcesses) {
  // Here the other process listens and this one sets through it ...
  {
    ChildProcess waiter({"wait-event", kEventName, "20000"});
    ASSERT_EQ(waiter.read_line(), "created");
    auto e = create_event(kEventName);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->handle.set());
    EXPECT_TRUE(signaled_now(e->handle));
    EXPECT_EQ(waiter.read_line(), "signaled");
  }
  // ... and here this one listens and passes the set on.
  auto e = create_event("Local\\Second");
  ASSERT_TRUE(e);
  ChildProcess waiter({"wait-event", "Local\\Second", "20000"});
  ASSERT_EQ(waiter.read_line(), "opened");
  ASSERT_TRUE(e->handle.set());
  EXPECT_EQ(waiter.read_line(), "signaled");
}

TEST_F(NamedEventTest, OutlivesTheProcessThatCreatedIt) {
  ChildProcess holder({"hold-event", kEventName});
  ASSERT_EQ(holder.read_line(), "created");
  auto e = create_event(kEventName);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->already_exists());
  holder.close_stdin();
  ASSERT_EQ(holder.wait(), 0);
  // This process's handle keeps the event: a later set still reaches it.
  EXPECT_EQ(run_child({"set-event", kEventName}), "set");
  EXPECT_TRUE(signaled_within_bound(e->handle));
}

TEST_F(NamedEventTest, AtExitOnlyTheSocketsThisProcessListensOnAreRemoved) {
  auto mine = create_event(kEventName);
  ASSERT_TRUE(mine);
  ChildProcess holder({"hold-event", "Local\\Second"});
  ASSERT_EQ(holder.read_line(), "created");
  auto theirs = create_event("Local\\Second");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(theirs->already_exists());
  const auto their_socket = runtime_.runtime() / "event-Second.sock";
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  ASSERT_TRUE(std::filesystem::exists(their_socket));

  remove_own_event_sockets();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_TRUE(std::filesystem::exists(their_socket));
  // The handle still works here; a set from outside is kept for the next creator.
  ASSERT_TRUE(mine->handle.set());
  EXPECT_TRUE(signaled_now(mine->handle));
  EXPECT_EQ(run_child({"set-event", "Local\\Second"}), "set");
  EXPECT_TRUE(signaled_within_bound(theirs->handle));
}

}  // namespace
}  // namespace quelto::winport
