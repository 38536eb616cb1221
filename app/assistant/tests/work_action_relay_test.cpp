#include "app/assistant/work_action_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::app::assistant {
namespace {

// A relay whose presses of the named actions wait until the test lets each of them go, and
// which notes which presses began and ended, on which thread.
struct GatedRelay {
  std::mutex m;
  std::map<std::string, std::unique_ptr<std::latch>> gates;
  std::vector<std::string> begun;
  std::vector<std::string> ended;
  std::map<std::string, std::thread::id> threads;

  explicit GatedRelay(std::initializer_list<const char*> gated) {
    for (const char* action : gated) gates.emplace(action, std::make_unique<std::latch>(1));
  }
  // Lets every gated press go, so no thread is left waiting whatever the test's outcome.
  ~GatedRelay() { release_all(); }

  WorkActionRelay::Relay relay() {
    return [this](const std::string& action, const RelayDeps&) {
      std::latch* gate = nullptr;
      {
        std::lock_guard g(m);
        begun.push_back(action);
        threads[action] = std::this_thread::get_id();
        if (auto it = gates.find(action); it != gates.end()) gate = it->second.get();
      }
      if (gate != nullptr) gate->wait();
      std::lock_guard g(m);
      ended.push_back(action);
    };
  }
  void release(const std::string& action) {
    std::lock_guard g(m);
    auto& gate = *gates.at(action);
    if (!gate.try_wait()) gate.count_down();
  }
  void release_all() {
    std::lock_guard g(m);
    for (auto& [action, gate] : gates) {
      if (!gate->try_wait()) gate->count_down();
    }
  }
  bool has_begun(const std::string& action) {
    std::lock_guard g(m);
    return std::ranges::find(begun, action) != begun.end();
  }
  bool has_ended(const std::string& action) {
    std::lock_guard g(m);
    return std::ranges::find(ended, action) != ended.end();
  }
  std::size_t begun_count() {
    std::lock_guard g(m);
    return begun.size();
  }
  std::thread::id thread_of(const std::string& action) {
    std::lock_guard g(m);
    return threads.at(action);
  }
};

TEST(WorkActionRelay, ASlowPressDoesNotHoldBackALaterOne) {
  base::RealClock clock;
  GatedRelay log{"codex-dictation"};
  WorkActionRelay relay(clock, log.relay());
  ASSERT_TRUE(relay.post("codex-dictation", RelayDeps{}));
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.has_begun("codex-dictation"); }));

  ASSERT_TRUE(relay.post("listen-toggle", RelayDeps{}));
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.has_ended("listen-toggle"); }))
      << "the later press waited for the slow one";
  EXPECT_FALSE(log.has_ended("codex-dictation"));
  EXPECT_NE(log.thread_of("listen-toggle"), log.thread_of("codex-dictation"));
  EXPECT_NE(log.thread_of("listen-toggle"), std::this_thread::get_id());

  log.release("codex-dictation");
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.has_ended("codex-dictation"); }));
  EXPECT_TRUE(relay.stop(clock.now() + std::chrono::seconds(5)));
  EXPECT_FALSE(relay.post("listen-toggle", RelayDeps{}));
  EXPECT_EQ(log.begun_count(), 2u);
}

TEST(WorkActionRelay, RunsAtMostItsBoundAtOnceAndAWaitingPressTakesTheNextFreeThread) {
  base::RealClock clock;
  GatedRelay log{"codex-dictation", "approve", "read-completion"};
  WorkActionRelay relay(clock, log.relay(), 2);
  for (const char* action : {"codex-dictation", "approve", "read-completion"}) {
    ASSERT_TRUE(relay.post(action, RelayDeps{}));
  }
  ASSERT_TRUE(
      ::quelto::testing::eventually([&] { return log.has_begun("codex-dictation") && log.has_begun("approve"); }));
  // Threads are started by post() itself, so their number is known once it has returned.
  EXPECT_EQ(base::live_named_threads("quelto-ai-work-action-3"), 0u);
  EXPECT_FALSE(log.has_begun("read-completion"));

  log.release("codex-dictation");
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.has_begun("read-completion"); }));
  EXPECT_EQ(log.thread_of("read-completion"), log.thread_of("codex-dictation"));
  log.release_all();
  EXPECT_TRUE(relay.stop(clock.now() + std::chrono::seconds(5)));
  EXPECT_EQ(log.begun_count(), 3u);
}

TEST(WorkActionRelay, TheExitWaitsOnlyItsBoundForThePressInFlightAndDropsTheWaitingOnes) {
  // Owned by hand: the thread left running past the bound still uses them, so they are freed
  // only once it has ended.
  base::ManualClock& clock = *new base::ManualClock;
  GatedRelay& log = *new GatedRelay{"codex-dictation"};
  WorkActionRelay* relay = new WorkActionRelay(clock, log.relay(), 1);
  ASSERT_TRUE(relay->post("codex-dictation", RelayDeps{}));
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.has_begun("codex-dictation"); }));
  ASSERT_TRUE(relay->post("listen-toggle", RelayDeps{}));  // waits: the bound is one

  std::atomic<bool> done{false};
  std::optional<bool> joined;
  ::quelto::testing::JoiningThread exiting(
      [&] {
        joined = relay->stop(clock.now() + std::chrono::seconds(1));
        done = true;
      },
      [&] { clock.advance(std::chrono::seconds(1)); });
  ASSERT_TRUE(clock.wait_for_sleeper(exiting.get_id()));
  clock.advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(clock.wait_for_sleeper(exiting.get_id()));
  EXPECT_FALSE(done.load());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(exiting.join());
  EXPECT_EQ(joined, false);
  EXPECT_FALSE(relay->post("approve", RelayDeps{}));

  log.release("codex-dictation");
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.has_ended("codex-dictation"); }));
  ASSERT_TRUE(base::wait_for_live_named_threads("quelto-ai-work-action-1", 0));
  EXPECT_EQ(log.begun_count(), 1u) << "a waiting press was relayed after the exit";
  delete relay;
  delete &log;
  delete &clock;
}

// The relay goes while a press it let go is still in flight, and so does the caller's share
// of the relay's callback: the thread keeps the relay's state and the callback's captures
// until its press ends, then frees them.
TEST(WorkActionRelay, AThreadLetGoAtTheExitKeepsWhatItUsesAfterTheRelayIsGone) {
  base::ManualClock clock;  // outlives the thread: the test waits for its end below
  auto log = std::make_shared<GatedRelay>(std::initializer_list<const char*>{"codex-dictation"});
  GatedRelay* const gates = log.get();
  const std::weak_ptr<GatedRelay> watch = log;
  struct Lines {
    std::mutex m;
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  RelayDeps deps;
  deps.log = [lines](std::string line) {
    std::lock_guard g(lines->m);
    lines->lines.push_back(std::move(line));
  };
  auto relay = std::make_unique<WorkActionRelay>(
      clock,
      [log, gated = log->relay()](const std::string& action, const RelayDeps& d) {
        gated(action, d);
        d.log("relayed " + action);
      },
      1);
  ASSERT_TRUE(relay->post("codex-dictation", deps));
  ASSERT_TRUE(::quelto::testing::eventually([&] { return gates->has_begun("codex-dictation"); }));
  ASSERT_TRUE(relay->post("listen-toggle", deps));  // waits: the bound is one

  // It stops within its bound of 5 s, then frees.
  ::quelto::testing::JoiningThread exiting([&] { relay.reset(); }, [&] { clock.advance(std::chrono::seconds(5)); });
  ASSERT_TRUE(clock.wait_for_sleeper(exiting.get_id()));
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(exiting.join());
  log.reset();
  ASSERT_FALSE(watch.expired()) << "the callback's captures went with the relay";

  gates->release("codex-dictation");
  ASSERT_TRUE(base::wait_for_live_named_threads("quelto-ai-work-action-1", 0));
  EXPECT_TRUE(watch.expired()) << "the thread's share outlived it";
  std::lock_guard g(lines->m);
  EXPECT_EQ(lines->lines, std::vector<std::string>{"relayed codex-dictation"}) << "a waiting press was relayed";
}

TEST(WorkActionRelay, AStopBeforeAnyPressHasNothingToJoin) {
  base::ManualClock clock;
  WorkActionRelay relay(clock, [](const std::string&, const RelayDeps&) {});
  EXPECT_TRUE(relay.stop(clock.now()));
  EXPECT_FALSE(relay.post("listen-toggle", RelayDeps{}));
}

}  // namespace
}  // namespace quelto::app::assistant
