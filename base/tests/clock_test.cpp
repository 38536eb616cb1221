#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::base {
namespace {

using namespace std::chrono_literals;
using quelto::testing::JoiningThread;

TEST(ManualClockTest, TimeMovesOnlyWithAdvance) {
  ManualClock clock;
  const Clock::Instant start = clock.now();
  const Clock::WallTime wall = clock.wall_now();
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(wall.time_since_epoch(), 1767225600s);  // 2026-01-01T00:00:00Z

  clock.advance(90s);
  EXPECT_EQ(clock.now() - start, 90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);

  clock.advance(-5s);  // monotonic time never goes back
  EXPECT_EQ(clock.now() - start, 90s);
}

TEST(ManualClockTest, WallTimeCanBeSetBefore1970) {
  ManualClock clock;
  const Clock::Instant start = clock.now();
  // 1969-12-31T23:59:00Z
  clock.set_wall(Clock::WallTime(-60s));
  EXPECT_EQ(clock.wall_now().time_since_epoch(), -60s);
  EXPECT_EQ(clock.now(), start);  // only wall time was set

  clock.advance(90s);
  EXPECT_EQ(clock.wall_now().time_since_epoch(), 30s);
}

TEST(ManualClockTest, AdvanceWakesSleeperOnlyAtItsDeadline) {
  ManualClock clock;
  const Clock::Instant start = clock.now();
  std::atomic<bool> woke{false};
  Clock::Instant woke_at{};
  JoiningThread sleeper(
      [&] {
        clock.sleep_for(10s);
        woke_at = clock.now();
        woke = true;
      },
      [&] { clock.advance(1h); });

  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(9s);
  // Still asleep: it re-checked its deadline and went back to waiting.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_FALSE(woke);
  clock.advance(1s);
  EXPECT_TRUE(sleeper.join());
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_at - start, 10s);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClockTest, OwnConditionVariableWakesWaiterWithoutAdvance) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool result = false;
  JoiningThread waiter(
      [&] {
        std::unique_lock lock(m);
        result = clock.wait_until(lock, cv, clock.now() + 1h, [&] { return ready; });
      },
      [&] { clock.advance(1h); });

  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    std::lock_guard g(m);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waiter.join());
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClockTest, SettledWaitsReturnWithoutRegistering) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_TRUE(clock.wait_until(lock, cv, Clock::Instant::max(), [] { return true; }));
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now(), [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClockTest, WaitForWaitersCountsSleepersAndGivesUp) {
  ManualClock clock;
  EXPECT_FALSE(clock.wait_for_waiters(1, 10ms));

  auto let_go = [&] { clock.advance(1h); };
  JoiningThread first([&] { clock.sleep_for(1s); }, let_go);
  JoiningThread second([&] { clock.sleep_for(2s); }, let_go);
  ASSERT_TRUE(clock.wait_for_waiters(2));
  EXPECT_EQ(clock.waiters(), 2u);

  clock.advance(1s);
  EXPECT_TRUE(first.join());
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(second.join());
  EXPECT_EQ(clock.waiters(), 0u);
}

// After an advance() a woken waiter is not asleep until it has handled the new time, so a
// test that waits for sleepers sees what the advance did; a sleeper is found by its thread
// whatever else waits. The gate holds one waiter in its first look at the new time.
TEST(ManualClockTest, AWokenWaiterIsNotAsleepUntilItHasLookedAtTheNewTime) {
  ManualClock clock;
  const Clock::Instant start = clock.now();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  bool opened = false;
  auto open_gate = [&] {
    if (!std::exchange(opened, true)) open.set_value();
  };
  auto let_go = [&] {
    open_gate();
    clock.advance(1h);
  };
  JoiningThread gated(
      [&] {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        clock.wait_until(lock, cv, start + 1h, [&] {
          if (clock.now() > start) gate.wait();
          return false;
        });
      },
      let_go);
  JoiningThread other([&] { clock.sleep_until(start + 1h); }, let_go);

  ASSERT_TRUE(clock.wait_for_sleeper(gated.get_id()));
  ASSERT_TRUE(clock.wait_for_sleeper(other.get_id()));
  EXPECT_FALSE(clock.wait_for_sleeper(std::this_thread::get_id(), 10ms));  // never waits here
  clock.advance(1s);

  // Both were woken; only the other one can look at the time and sleep again.
  ASSERT_TRUE(clock.wait_for_sleeper(other.get_id()));
  EXPECT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.waiters(), 2u);  // both still wait
  EXPECT_FALSE(clock.wait_for_waiters(2, 50ms));
  EXPECT_FALSE(clock.wait_for_sleeper(gated.get_id(), 50ms));

  open_gate();
  EXPECT_TRUE(clock.wait_for_sleeper(gated.get_id()));
  EXPECT_TRUE(clock.wait_for_waiters(2));

  clock.advance(1h);
  EXPECT_TRUE(gated.join());
  EXPECT_TRUE(other.join());
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClockTest, ASleeperIsFoundByTheNameItWasSpawnedWith) {
  ManualClock clock;
  const Clock::Instant start = clock.now();
  JoiningThread unnamed([&] { clock.sleep_until(start + 1h); }, [&] { clock.advance(1h); });
  auto named = spawn_named("clock-test-sleeper", [&] { clock.sleep_until(start + 1h); });
  ASSERT_TRUE(named);

  EXPECT_TRUE(clock.wait_for_sleeper("clock-test-sleeper"));
  EXPECT_TRUE(clock.wait_for_waiters(2));
  EXPECT_FALSE(clock.wait_for_sleeper("clock-test", 10ms));  // the whole name only

  clock.advance(1h);
  named->join();
  EXPECT_TRUE(unnamed.join());
}

// Many waiters coming and going (some woken by their own cv, some by time) while another
// thread advances without pause: no deadlock, no lost wake-up, and (under the sanitizers)
// no touch of a waiter that has already returned.
TEST(ManualClockTest, ConcurrentWaitersAndAdvancesStayConsistent) {
  ManualClock clock;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> finished{0};

  std::vector<std::unique_ptr<JoiningThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<JoiningThread>([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((t + i) % 3 == 0) {
          std::mutex m;
          std::condition_variable cv;
          bool flag = false;
          std::thread notifier([&] {
            std::lock_guard g(m);
            flag = true;
            cv.notify_all();
          });
          std::unique_lock lock(m);
          clock.wait_until(lock, cv, clock.now() + 1h, [&] { return flag; });
          lock.unlock();
          notifier.join();
        } else {
          clock.sleep_for(1ms);
        }
      }
      ++finished;
    }, [&] { clock.advance(1ms); }));
  }
  // Bounded: a lost wake-up fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
  while (finished < kThreads && std::chrono::steady_clock::now() < give_up) clock.advance(1ms);
  EXPECT_EQ(finished.load(), kThreads);
  for (auto& t : threads) t->release_and_join();
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(RealClockTest, WaitsEndOnPredicateOrDeadline) {
  RealClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() - 1s, [] { return false; }));
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() + 1ms, [] { return false; }));

  bool ready = false;
  std::thread setter([&] {
    std::lock_guard g(m);
    ready = true;
    cv.notify_all();
  });
  EXPECT_TRUE(clock.wait_until(lock, cv, Clock::Instant::max(), [&] { return ready; }));
  lock.unlock();
  setter.join();

  const Clock::Instant before = clock.now();
  clock.sleep_for(2ms);
  EXPECT_GE(clock.now() - before, 2ms);
}

TEST(DefaultClockTest, IsRealUnlessReplaced) {
  EXPECT_NE(dynamic_cast<RealClock*>(&default_clock()), nullptr);
  ManualClock manual;
  set_default_clock(&manual);
  EXPECT_EQ(&default_clock(), &manual);
  set_default_clock(nullptr);
  EXPECT_NE(dynamic_cast<RealClock*>(&default_clock()), nullptr);
}

}  // namespace
}  // namespace quelto::base
