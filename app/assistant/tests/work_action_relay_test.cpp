#include "app/assistant/work_action_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test-support/eventually.h"

namespace quelto::app::assistant {
namespace {

struct RelayLog {
  std::mutex m;
  std::vector<std::string> actions;
  std::vector<std::thread::id> threads;

  WorkActionRelay::Relay recorder() {
    return [this](const std::string& action, const RelayDeps&) {
      std::lock_guard g(m);
      actions.push_back(action);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard g(m);
    return actions.size();
  }
};

TEST(WorkActionRelay, RelaysThePressesInOrderOnOneWorkerAndRefusesThemAfterTheStop) {
  base::RealClock clock;
  RelayLog log;
  WorkActionRelay relay(clock, log.recorder());
  for (const char* action : {"listen-toggle", "codex-approve", "view-completion"}) {
    ASSERT_TRUE(relay.post(action, RelayDeps{}));
  }
  ASSERT_TRUE(::quelto::testing::eventually([&] { return log.count() == 3; }));
  EXPECT_EQ(log.actions, (std::vector<std::string>{"listen-toggle", "codex-approve", "view-completion"}));
  EXPECT_EQ(log.threads[0], log.threads[1]);
  EXPECT_EQ(log.threads[1], log.threads[2]);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());

  EXPECT_TRUE(relay.stop(clock.now() + std::chrono::seconds(5)));
  EXPECT_FALSE(relay.post("listen-toggle", RelayDeps{}));
  EXPECT_EQ(log.count(), 3u);
}

TEST(WorkActionRelay, StopDropsQueuedPressesAndWaitsOnlyUpToItsBoundForTheOneInFlight) {
  // Kept for the whole run: the worker left running past the bound still uses them.
  static base::RealClock clock;
  static std::atomic<bool> release{false};
  static std::atomic<int> started{0};
  static std::atomic<bool> finished{false};
  static WorkActionRelay* relay = new WorkActionRelay(clock, [](const std::string&, const RelayDeps&) {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  ASSERT_TRUE(relay->post("codex-dictation", RelayDeps{}));
  ASSERT_TRUE(relay->post("listen-toggle", RelayDeps{}));
  ASSERT_TRUE(::quelto::testing::eventually([&] { return started == 1; }));

  const auto before = clock.now();
  EXPECT_FALSE(relay->stop(clock.now() + std::chrono::milliseconds(50)));
  EXPECT_LT(clock.now() - before, std::chrono::seconds(5));
  release = true;
  ASSERT_TRUE(::quelto::testing::eventually([&] { return finished.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started, 1) << "a queued press was relayed after the stop";
}

TEST(WorkActionRelay, AStopBeforeAnyPressHasNothingToJoin) {
  base::ManualClock clock;
  WorkActionRelay relay(clock, [](const std::string&, const RelayDeps&) {});
  EXPECT_TRUE(relay.stop(clock.now()));
  EXPECT_FALSE(relay.post("listen-toggle", RelayDeps{}));
}

}  // namespace
}  // namespace quelto::app::assistant
