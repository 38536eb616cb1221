#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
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
  handle->join();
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
  // The same worker as a stoppable thread that never looks at its stop.
  Result<StoppableThread> spawn_deaf(const std::string& name) {
    return spawn_stoppable(name, [rx = std::move(release.receiver), tx = std::move(done.sender)](StopToken) mutable {
      (void)rx.recv();
      tx.send(1);
    });
  }
  void finish() {
    release.sender.send(1);
    EXPECT_EQ(*done.receiver.recv(), 1);
  }
};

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

// --- stopping ------------------------------------------------------------------------

TEST(StopTokenTest, SleepRunsToItsDeadlineWithoutAStop) {
  ManualClock clock;
  StopSource source;
  const StopToken tokens[] = {StopToken(), source.token()};  // a default token never stops
  for (const StopToken& token : tokens) {
    const Clock::Instant deadline = clock.now() + 1h;
    std::thread driver([&] {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(1h);
    });
    EXPECT_TRUE(token.sleep_until(clock, deadline));
    driver.join();
    EXPECT_EQ(clock.now(), deadline);
  }
}

// The stop ends the sleep on a clock that never moves, whether it comes during the sleep
// or before it.
TEST(StopTokenTest, TheStopEndsASleepAtOnce) {
  ManualClock clock;
  const Clock::Instant start = clock.now();
  StopSource source;
  std::thread stopper([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    source.request_stop();
  });
  EXPECT_FALSE(source.token().sleep_for(clock, 24h));
  stopper.join();
  EXPECT_FALSE(source.token().sleep_for(clock, 24h));
  EXPECT_EQ(clock.now(), start);
  EXPECT_FALSE(source.request_stop());  // asked once only
}

// A wait on the worker's own condition ends by its condition, by the stop, or by the
// deadline, and always answers whether the condition holds.
TEST(StopTokenTest, WaitOnTheWorkersOwnConditionEndsByTheStopToo) {
  struct Case {
    const char* name;
    bool stop;
    bool signal;
    bool expected;
  };
  const Case cases[] = {
      {"condition", false, true, true},
      {"stop", true, false, false},
      {"deadline", false, false, false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    StopSource source;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread other([&] {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      if (c.stop) source.request_stop();
      if (c.signal) {
        std::lock_guard g(m);
        ready = true;
        cv.notify_all();
      }
      if (!c.stop && !c.signal) clock.advance(1h);
    });
    std::unique_lock lock(m);
    EXPECT_EQ(source.token().wait_until(clock, lock, cv, clock.now() + 1h, [&] { return ready; }), c.expected)
        << c.name;
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    other.join();
  }
}

// A loop as workers write it: sleep a period, do a round, until asked to stop.
auto periodic_worker(ManualClock& clock, std::atomic<int>& rounds) {
  return [&clock, &rounds](StopToken stop) {
    while (stop.sleep_for(clock, 1s)) ++rounds;
  };
}

TEST(StoppableThreadTest, StopWakesTheSleepingWorkerAndJoinsItWithoutTimeMoving) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  auto thread = spawn_stoppable("periodic-worker", periodic_worker(clock, rounds));
  ASSERT_TRUE(thread.has_value()) << thread.error().message;
  EXPECT_EQ(thread->name(), "periodic-worker");
  ASSERT_TRUE(clock.wait_for_sleeper("periodic-worker"));
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleeper("periodic-worker"));
  EXPECT_EQ(rounds.load(), 1);

  EXPECT_TRUE(thread->stop_and_join_until(clock.now() + 5s, clock));
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_EQ(live_named_threads("periodic-worker"), 0u);
}

// A worker that does not look at its stop is left running at the deadline: detached by
// stop_and_join_until, kept by stop_and_wait_until so that a later wait can join it (one
// with no deadline, Instant::max, as long as that takes).
TEST(StoppableThreadTest, AWorkerThatIgnoresTheStopOutlivesTheDeadline) {
  for (const bool keep : {false, true}) {
    BlockedWorker worker;
    auto thread = worker.spawn_deaf("deaf-worker");
    ASSERT_TRUE(thread.has_value());
    ManualClock clock;
    std::thread driver([&] {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(5s);
    });
    const Clock::Instant deadline = clock.now() + 5s;
    EXPECT_FALSE(keep ? thread->stop_and_wait_until(deadline, clock) : thread->stop_and_join_until(deadline, clock));
    driver.join();
    EXPECT_EQ(thread->joinable(), keep);
    if (!keep) {
      worker.finish();
      continue;
    }
    std::thread releaser([&] {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      worker.release.sender.send(1);
    });
    EXPECT_TRUE(thread->stop_and_wait_until(Clock::Instant::max(), clock));
    releaser.join();
    EXPECT_FALSE(thread->joinable());
    EXPECT_EQ(*worker.done.receiver.recv(), 1);
  }
}

TEST(StoppableThreadTest, DroppingOrReplacingARunningThreadAsksItToStop) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  {
    auto dropped = spawn_stoppable("dropped-worker", periodic_worker(clock, rounds));
    ASSERT_TRUE(dropped.has_value());
  }
  auto first = spawn_stoppable("replaced-worker", periodic_worker(clock, rounds));
  auto second = spawn_stoppable("replacing-worker", periodic_worker(clock, rounds));
  ASSERT_TRUE(first.has_value() && second.has_value());
  *first = std::move(*second);
  EXPECT_EQ(first->name(), "replacing-worker");
  EXPECT_TRUE(wait_for_live_named_threads("dropped-worker", 0));
  EXPECT_TRUE(wait_for_live_named_threads("replaced-worker", 0));
  EXPECT_TRUE(first->stop_and_join_until(clock.now() + 1s, clock));
  EXPECT_EQ(rounds.load(), 0);
}

// The joiner's side of a stop driven from outside: moves the clock by `step` each time the
// joiner sleeps, until told to finish.
struct StepDriver {
  ManualClock& clock;
  Clock::Duration step;
  // While false, time stands still.
  std::function<bool()> keep_going = [] { return true; };
  std::atomic<bool> finished{false};
  std::thread thread{[this] {
    while (!finished.load()) {
      if (clock.wait_for_waiters(1, std::chrono::milliseconds(20)) && keep_going()) clock.advance(step);
    }
  }};
  ~StepDriver() {
    finished.store(true);
    thread.join();
  }
};

// A worker ended from outside its token (as a message loop by WM_QUIT): the stop action
// runs once when the stop is asked for, on the asking thread, and again at its interval
// while the join waits, here until the third one gets through. Time then stands still, so
// the join ends on the worker's end, not on a later step.
TEST(StoppableThreadTest, AStopActionRepeatsUntilTheWorkerEnds) {
  ManualClock clock;
  RealClock real;
  auto [wake_tx, wake_rx] = channel<int>(real, 1);
  auto thread = spawn_stoppable("outside-woken", [rx = std::move(wake_rx)](StopToken) mutable { (void)rx.recv(); });
  ASSERT_TRUE(thread.has_value());
  std::atomic<int> calls = 0;
  std::thread::id caller;
  thread->on_stop(
      [&, tx = std::move(wake_tx)]() mutable {
        caller = std::this_thread::get_id();
        if (++calls == 3) tx.send(1);
      },
      50ms);
  EXPECT_EQ(calls, 0);  // nothing before the stop is asked for
  const Clock::Instant start = clock.now();
  {
    StepDriver driver{clock, 50ms, [&] { return calls.load() < 3; }};
    EXPECT_TRUE(thread->stop_and_join_until(start + 2s, clock));
  }
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(caller, std::this_thread::get_id());
  EXPECT_FALSE(thread->joinable());
}

// The action repeats up to the deadline and no further; the worker is then left running.
TEST(StoppableThreadTest, ARepeatedStopActionEndsAtTheDeadline) {
  BlockedWorker worker;
  auto thread = worker.spawn_deaf("never-woken");
  ASSERT_TRUE(thread.has_value());
  ManualClock clock;
  int calls = 0;
  thread->on_stop([&] { ++calls; }, 50ms);
  const Clock::Instant start = clock.now();
  {
    StepDriver driver{clock, 50ms};
    EXPECT_FALSE(thread->stop_and_join_until(start + 200ms, clock));
  }
  EXPECT_EQ(calls, 4);  // at 0, 50, 100 and 150 ms
  EXPECT_EQ(clock.now(), start + 200ms);
  EXPECT_FALSE(thread->joinable());
  worker.finish();
}

// Asked once, the action runs once: set after the stop it runs at once; a later request,
// a drop, or a join without a repeat do not run it again.
TEST(StoppableThreadTest, AOneOffStopActionRunsOnceWhenTheStopIsAsked) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  for (const bool set_after_the_stop : {false, true}) {
    auto thread = spawn_stoppable("one-off-stop", periodic_worker(clock, rounds));
    ASSERT_TRUE(thread.has_value());
    int calls = 0;
    if (set_after_the_stop) thread->request_stop();
    thread->on_stop([&] { ++calls; });
    EXPECT_EQ(calls, set_after_the_stop ? 1 : 0);
    thread->request_stop();
    thread->request_stop();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(thread->stop_and_join_until(clock.now() + 1s, clock));
    EXPECT_EQ(calls, 1);
  }
  int dropped_calls = 0;
  {
    auto dropped = spawn_stoppable("dropped-one-off", periodic_worker(clock, rounds));
    ASSERT_TRUE(dropped.has_value());
    dropped->on_stop([&] { ++dropped_calls; });
  }
  EXPECT_EQ(dropped_calls, 1);
  EXPECT_TRUE(wait_for_live_named_threads("dropped-one-off", 0));
  EXPECT_EQ(rounds.load(), 0);
}

TEST(StoppableThreadTest, AnEmptyThreadStopsAtOnce) {
  ManualClock clock;
  StoppableThread empty;
  int calls = 0;
  empty.on_stop([&] { ++calls; }, 50ms);
  EXPECT_TRUE(empty.stop_and_join_until(clock.now() + 1h, clock));
  EXPECT_FALSE(empty.joinable());
  EXPECT_EQ(calls, 0);  // no worker to wake
}

TEST(StoppableThreadTest, ARefusedThreadIsReported) {
  ThreadSpawnFailureForTests refuse("refused-worker");
  auto thread = spawn_stoppable("refused-worker", [](StopToken) {});
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().code, os_error_from_errno(EAGAIN).code);
}

// All are asked before any is waited for: a worker that ends only once another has been
// asked to stop ends too, with no time passing.
TEST(StoppableThreadsTest, AsksEveryWorkerBeforeWaitingForAny) {
  ManualClock clock;
  StopSource second_asked;
  StoppableThreads threads;
  auto waits_for_second = spawn_stoppable("waits-for-second", [token = second_asked.token(), &clock](StopToken) {
    (void)token.sleep_for(clock, 24h);
  });
  auto second = spawn_stoppable("second-worker", [&second_asked, &clock](StopToken stop) {
    while (stop.sleep_for(clock, 1s)) {
    }
    second_asked.request_stop();
  });
  ASSERT_TRUE(waits_for_second.has_value() && second.has_value());
  threads.add(std::move(*waits_for_second));
  threads.add(std::move(*second));
  ASSERT_TRUE(clock.wait_for_waiters(2));

  // Moves the clock only when the first worker did not end by itself, so that a fault
  // shows as a failure rather than a hang.
  std::thread guard([&] {
    if (!wait_for_live_named_threads("waits-for-second", 0)) clock.advance(1h);
  });
  EXPECT_TRUE(threads.stop_and_join_until(clock.now() + 1h, clock).empty());
  guard.join();
  EXPECT_TRUE(threads.stop_and_join_until(clock.now(), clock).empty());  // nothing left
}

TEST(StoppableThreadsTest, NamesTheWorkersStillRunningAtTheDeadline) {
  ManualClock clock;
  BlockedWorker deaf;
  StoppableThreads threads;
  auto stuck = deaf.spawn_deaf("stuck-worker");
  ASSERT_TRUE(stuck.has_value());
  threads.add(std::move(*stuck));
  std::thread driver([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(3s);
  });
  EXPECT_EQ(threads.stop_and_join_until(clock.now() + 3s, clock), std::vector<std::string>{"stuck-worker"});
  driver.join();
  deaf.finish();
}

}  // namespace
}  // namespace quelto::base
