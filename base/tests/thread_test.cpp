#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/channel.h"
#include "base/os_error.h"

namespace quelto::base {
namespace {

using namespace std::chrono_literals;

std::string os_name_of_this_thread() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadNameTest, OsNameIsCutAt15BytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const Case cases[] = {
      {"", ""},
      {"ble-pool", "ble-pool"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      // Each Chinese character is 3 bytes; byte 15 falls inside "音" here.
      {"wasapi-worker-音频", "wasapi-worker-"},
      {"audio-音频-worker", "audio-音频-wo"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_thread_name(c.name), c.os_name) << c.name;
}

TEST(ThreadNameTest, UnnamedThreadHasNoName) {
  std::optional<std::string> seen = "not looked at";
  std::thread([&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, std::nullopt);
}

TEST(ThreadNameTest, SetCurrentThreadNameNamesTheCaller) {
  std::optional<std::string> full;
  std::string os;
  std::thread([&] {
    set_current_thread_name("first");
    set_current_thread_name("a-foreign-thread-named-late");
    full = current_thread_name();
    os = os_name_of_this_thread();
  }).join();
  EXPECT_EQ(full, "a-foreign-thread-named-late");
  EXPECT_EQ(os, "a-foreign-threa");
}

TEST(SpawnNamedTest, BodySeesItsFullAndTruncatedName) {
  const std::string name = "assistant-bridge-reader";
  std::optional<std::string> full;
  std::string os;
  auto handle = spawn_named(name, [&] {
    full = current_thread_name();
    os = os_name_of_this_thread();
  });
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_TRUE(handle->joinable());
  EXPECT_EQ(handle->name(), name);
  handle->join();
  EXPECT_FALSE(handle->joinable());
  EXPECT_EQ(full, name);
  EXPECT_EQ(os, "assistant-bridg");
}

[[gnu::noinline]] int touch_big_stack_array() {
  constexpr std::size_t kSize = std::size_t{6} << 20;  // 6 MiB
  volatile char big[kSize];
  for (std::size_t i = 0; i < kSize; i += 4096) big[i] = static_cast<char>(i >> 12);
  big[kSize - 1] = 1;
  int sum = 0;
  for (std::size_t i = 0; i < kSize; i += 4096) sum += big[i];
  return sum + big[kSize - 1];
}

TEST(SpawnNamedTest, EightMebibyteStackHoldsASixMebibyteFrame) {
  int result = 0;
  auto handle = spawn_named("startup", [&] { result = touch_big_stack_array(); },
                            SpawnOptions{.stack_size = std::size_t{8} << 20});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  handle->join();
  EXPECT_NE(result, 0);
}

TEST(SpawnNamedTest, InjectedFailureHitsOnlyThatNameWhileAlive) {
  {
    ThreadSpawnFailureForTests fail_it("radio-recovery");
    auto failed = spawn_named("radio-recovery", [] { ADD_FAILURE() << "must not run"; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), os_error_from_errno(EAGAIN));

    auto other = spawn_named("radio-recovery-2", [] {});
    ASSERT_TRUE(other.has_value());
    other->join();
  }
  auto again = spawn_named("radio-recovery", [] {});
  ASSERT_TRUE(again.has_value());
  again->join();
}

TEST(SpawnNamedTest, OsFailureIsReported) {
  // Below the system's minimum stack size: the attribute is refused.
  auto handle = spawn_named("tiny", [] {}, SpawnOptions{.stack_size = 1});
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), os_error_from_errno(EINVAL));
}

// The body's captures are gone by the time the thread counts as finished, so a worker's
// Sender disconnects its channel before join() returns.
TEST(SpawnNamedTest, CapturesAreReleasedBeforeJoinReturns) {
  RealClock clock;
  auto [tx, rx] = unbounded_channel<int>(clock);
  auto handle = spawn_named("producer", [tx = std::move(tx)]() mutable { tx.send(1); });
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(handle->join_until(clock.now() + 1h, clock));
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

// A worker that never finishes on its own; `release` lets it end and `done` says it did.
struct BlockedWorker {
  RealClock real;
  Channel<int> release = channel<int>(real, 1);
  Channel<int> done = channel<int>(real, 1);

  Result<JoinHandle> spawn(const std::string& name, SpawnOptions options = {}) {
    return spawn_named(
        name,
        [rx = std::move(release.receiver), tx = std::move(done.sender)]() mutable {
          (void)rx.recv();
          tx.send(1);
        },
        options);
  }
  void finish() {
    release.sender.send(1);
    EXPECT_EQ(*done.receiver.recv(), 1);
  }
};

TEST(JoinHandleTest, JoinUntilGivesUpAtTheDeadlineAndDetaches) {
  BlockedWorker worker;
  auto handle = worker.spawn("stuck-worker");
  ASSERT_TRUE(handle.has_value());

  ManualClock clock;
  const Clock::Instant deadline = clock.now() + 5s;
  std::thread driver([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(5s);
  });
  EXPECT_FALSE(handle->join_until(deadline, clock));
  driver.join();
  EXPECT_EQ(clock.now(), deadline);
  EXPECT_FALSE(handle->joinable());

  worker.finish();  // the detached thread still runs to its end
}

TEST(JoinHandleTest, DroppedHandleDetaches) {
  BlockedWorker worker;
  {
    auto handle = worker.spawn("dropped");
    ASSERT_TRUE(handle.has_value());
  }
  worker.finish();
}

TEST(JoinHandleTest, MoveAssignDetachesTheOldThread) {
  BlockedWorker first;
  auto handle = first.spawn("first");
  ASSERT_TRUE(handle.has_value());
  JoinHandle h = std::move(*handle);
  EXPECT_FALSE(handle->joinable());

  auto second = spawn_named("second", [] {});
  ASSERT_TRUE(second.has_value());
  h = std::move(*second);
  EXPECT_EQ(h.name(), "second");
  h.join();
  first.finish();
}

TEST(JoinHandleTest, DetachedSpawnGivesAnEmptyHandle) {
  BlockedWorker worker;
  auto handle = worker.spawn("detached", SpawnOptions{.detached = true});
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->joinable());
  EXPECT_EQ(handle->name(), "");
  handle->join();  // nothing to join
  worker.finish();
}

}  // namespace
}  // namespace quelto::base
