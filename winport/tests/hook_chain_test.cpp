// The low-level keyboard hook chain across threads: each procedure runs on the thread that
// installed it, in chain order, under the system time-out; CallNextHookEx; the removal of a
// hook that timed out or whose thread ended; and the thread timers of a message loop.

#include <gtest/gtest.h>

#include <utility>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/input.h"
#include "winport/messages.h"
#include "winport/raw_input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/system_sim.h"

namespace quelto::winport::hook_chain_test {
namespace {

using namespace std::chrono_literals;
using quelto::testing::eventually;
using quelto::testing::ManualWorld;

// A thread that installs one hook and runs a GetMessageW loop until WM_QUIT.
class HookThread {
 public:
  HookThread(World& w, LowLevelKeyboardProc proc) : world_(w) {
    std::promise<void> ready;
    thread_ = std::thread([this, proc = std::move(proc), &ready]() mutable {
      id_ = current_thread_id();
      auto hook = set_windows_hook_ex_keyboard_ll(std::move(proc), world_);
      hook_ok_ = hook.has_value();
      if (hook) hook_ = *hook;
      ready.set_value();
      Msg msg;
      while (get_message(msg, world_) > 0) {
        if (msg.message == kWmUser && hook_.valid()) unhook_result_ = hook_.unhook() ? 1 : 0;
      }
      if (!keep_hook_) hook_ = KeyboardHook{};
    });
    ready.get_future().wait();
  }
  ~HookThread() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    (void)post_thread_message(id_, kWmQuit, 0, 0, world_);
    thread_.join();
  }
  // Asks the thread to unhook, between events.
  bool unhook_on_thread() {
    EXPECT_TRUE(post_thread_message(id_, kWmUser, 0, 0, world_));
    return eventually([&] { return unhook_result_ >= 0; }) && unhook_result_ == 1;
  }

  std::uint32_t id() const { return id_; }
  bool installed() const { return hook_ok_; }
  // The thread ends with its hook handle still held (so only its end can remove the hook).
  std::atomic<bool> keep_hook_{false};

 private:
  World& world_;
  std::thread thread_;
  std::atomic<std::uint32_t> id_{0};
  std::atomic<bool> hook_ok_{false};
  KeyboardHook hook_;
  std::atomic<int> unhook_result_{-1};
};

struct CallLog {
  std::mutex m;
  std::vector<std::pair<std::string, std::uint32_t>> calls;  // (hook, thread)
  void add(std::string name) {
    std::lock_guard g(m);
    calls.emplace_back(std::move(name), current_thread_id());
  }
  std::vector<std::pair<std::string, std::uint32_t>> take() {
    std::lock_guard g(m);
    return std::exchange(calls, {});
  }
};

TEST(HookChain, ProceduresRunOnTheirOwnThreadsInChainOrder) {
  ManualWorld env;
  InputSim sim(*env.world);
  CallLog log;
  HookThread older(*env.world, [&](int code, const KeyboardHookEvent& e) -> std::int64_t {
    log.add("older");
    return e.vk == 0x41 ? 1 : call_next_hook_ex(code, e);
  });
  HookThread newer(*env.world, [&](int code, const KeyboardHookEvent& e) {
    log.add("newer");
    return call_next_hook_ex(code, e);
  });
  ASSERT_TRUE(older.installed() && newer.installed());

  // Passed by both: each procedure ran on its own thread, the newest first.
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, false));
  EXPECT_EQ(log.take(), (std::vector<std::pair<std::string, std::uint32_t>>{{"newer", newer.id()}, {"older", older.id()}}));
  // Swallowed by the later hook: not delivered, counted, the key state unchanged.
  EXPECT_FALSE(sim.physical_key(0x41, 0x1E, false));
  EXPECT_EQ(log.take().size(), 2u);
  EXPECT_EQ(sim.swallowed_keys(), 1u);
  EXPECT_EQ(sim.keys_down(), std::vector<std::uint32_t>{0x42});
  const auto delivered = sim.take_delivered().events;
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].hook_vk, 0x42u);

  // Injected input takes the same road.
  const Input a = KeyboardInput{.vk = 0x41};
  EXPECT_EQ(send_input(std::span(&a, 1), *env.world), 1u);
  EXPECT_EQ(log.take().size(), 2u);
  EXPECT_TRUE(sim.take_delivered().events.empty());
}

TEST(HookChain, AProcedureThatDoesNotCallTheNextOneKeepsTheEventFromLaterHooksOnly) {
  ManualWorld env;
  InputSim sim(*env.world);
  CallLog log;
  HookThread older(*env.world, [&](int code, const KeyboardHookEvent& e) {
    log.add("older");
    return call_next_hook_ex(code, e);
  });
  HookThread newer(*env.world, [&](int, const KeyboardHookEvent&) -> std::int64_t {
    log.add("newer");
    return 0;
  });
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, false));
  const auto calls = log.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "newer");
  EXPECT_EQ(sim.take_delivered().events.size(), 1u);
  // Outside a procedure there is no next hook.
  EXPECT_EQ(call_next_hook_ex(kHcAction, KeyboardHookEvent{}), 0);
}

TEST(HookChain, AHookThatDoesNotAnswerInTimeIsSkippedAndRemoved) {
  ManualWorld env;
  InputSim sim(*env.world);
  sim.set_hook_timeout(200ms);
  CallLog log;
  HookThread older(*env.world, [&](int code, const KeyboardHookEvent& e) {
    log.add("older");
    return call_next_hook_ex(code, e);
  });
  // A thread that installed a hook and then never pumps its queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  std::promise<KeyboardHook> installed;
  std::future<KeyboardHook> has_installed = installed.get_future();
  quelto::testing::JoiningThread stuck(
      [&] {
        auto hook = set_windows_hook_ex_keyboard_ll(
            [](int, const KeyboardHookEvent&) -> std::int64_t { return 1; }, *env.world);
        installed.set_value(*hook);
        released.wait();
      },
      release_once);
  ASSERT_EQ(has_installed.wait_for(quelto::testing::kPatience), std::future_status::ready);
  KeyboardHook stuck_hook = has_installed.get();
  ASSERT_EQ(sim.keyboard_hooks(), 2u);

  auto typed = quelto::testing::start_task([&] { return sim.physical_key(0x42, 0x30, false); }, [&] { env.clock.advance(1s); });
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  env.clock.advance(199ms);
  // The key has seen the time and still waits for the silent hook.
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  EXPECT_FALSE(typed.wait_for(0ms));
  env.clock.advance(1ms);
  // The system went on with the next hook; the silent one is gone and its handle stale.
  EXPECT_TRUE(typed.get());
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_EQ(sim.hook_timeouts(), 1u);
  EXPECT_EQ(sim.keyboard_hooks(), 1u);
  EXPECT_FALSE(stuck_hook.unhook());
  EXPECT_TRUE(stuck_hook.valid());
  release_once();
  EXPECT_TRUE(stuck.join());
  // Later events no longer wait for it.
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, true));
}

// A hook's thread that sends input while another thread's key waits for that hook: the turn
// to deliver is the key's, so the thread answers the key's hook call while it waits for it.
TEST(HookChain, AThreadWaitingToDeliverAnswersTheHookCallsSentToIt) {
  ManualWorld env;
  InputSim sim(*env.world);
  CallLog log;
  std::promise<std::uint32_t> installed;
  std::future<std::uint32_t> has_installed = installed.get_future();
  std::promise<void> in_handler;
  std::future<void> is_in_handler = in_handler.get_future();
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  bool went = false;
  auto go_once = [&] {
    if (!std::exchange(went, true)) go.set_value();
  };
  std::atomic<std::uint32_t> owner_thread{0};
  // A test that ends early lets the handler go on and ends the owner's loop.
  auto end_owner = [&] {
    go_once();
    if (owner_thread != 0) (void)post_thread_message(owner_thread, kWmQuit, 0, 0, *env.world);
  };
  quelto::testing::JoiningThread owner([&] {
    auto hook = set_windows_hook_ex_keyboard_ll(
        [&](int code, const KeyboardHookEvent& e) {
          log.add(e.vk == 0x43 ? "C" : "B");
          return call_next_hook_ex(code, e);
        },
        *env.world);
    owner_thread = current_thread_id();
    installed.set_value(hook ? current_thread_id() : 0);
    Msg msg;
    while (get_message(msg, *env.world) > 0) {
      if (msg.message != kWmUser) continue;
      in_handler.set_value();
      gone.wait();
      const Input c = KeyboardInput{.vk = 0x43};
      EXPECT_EQ(send_input(std::span(&c, 1), *env.world), 1u);
    }
  }, end_owner);
  ASSERT_EQ(has_installed.wait_for(quelto::testing::kPatience), std::future_status::ready);
  const std::uint32_t owner_id = has_installed.get();
  ASSERT_NE(owner_id, 0u);
  // The owner is busy in its handler when the key comes: the key waits for its hook.
  ASSERT_TRUE(post_thread_message(owner_id, kWmUser, 0, 0, *env.world));
  ASSERT_EQ(is_in_handler.wait_for(quelto::testing::kPatience), std::future_status::ready);
  auto typed = quelto::testing::start_task([&] { return sim.physical_key(0x42, 0x30, false); }, [&] { env.clock.advance(1s); });
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  go_once();
  const bool answered = typed.wait_for(quelto::testing::kPatience);
  if (!answered) env.clock.advance(1s);  // the system time-out lets a hung key go
  EXPECT_TRUE(answered);
  EXPECT_TRUE(typed.get());
  ASSERT_TRUE(post_thread_message(owner_id, kWmQuit, 0, 0, *env.world));
  EXPECT_TRUE(owner.join());
  EXPECT_EQ(log.take(), (std::vector<std::pair<std::string, std::uint32_t>>{{"B", owner_id}, {"C", owner_id}}));
  // The injected key waited for the physical one's turn to end.
  std::vector<std::uint32_t> delivered;
  for (const DeliveredInput& d : sim.take_delivered().events) delivered.push_back(d.hook_vk);
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{0x42, 0x43}));
}

TEST(HookChain, TheEndOfTheOwnerThreadRemovesItsHook) {
  ManualWorld env;
  InputSim sim(*env.world);
  auto hook_thread = std::make_unique<HookThread>(
      *env.world, [](int, const KeyboardHookEvent&) -> std::int64_t { return 1; });
  hook_thread->keep_hook_ = true;
  EXPECT_EQ(sim.keyboard_hooks(), 1u);
  EXPECT_FALSE(sim.physical_key(0x42, 0x30, false));
  hook_thread->stop();
  EXPECT_EQ(sim.keyboard_hooks(), 0u);
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, true));
}

TEST(HookChain, UnhookingOnTheOwnerThreadAndDroppedHooks) {
  ManualWorld env;
  InputSim sim(*env.world);
  HookThread thread(*env.world, [](int, const KeyboardHookEvent&) -> std::int64_t { return 1; });
  EXPECT_TRUE(thread.unhook_on_thread());
  EXPECT_EQ(sim.keyboard_hooks(), 0u);
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, false));

  HookThread dropped(*env.world, [](int, const KeyboardHookEvent&) -> std::int64_t { return 1; });
  EXPECT_EQ(sim.drop_keyboard_hooks(), 1u);
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, true));
  EXPECT_FALSE(dropped.unhook_on_thread());  // the handle is stale
}

TEST(ThreadTimers, ATimerGivesWmTimerEachPeriodOnTheWorldsClock) {
  ManualWorld env;
  std::promise<std::uint64_t> timer_id;
  std::atomic<int> ticks{0};
  std::atomic<std::uint32_t> thread_id{0};
  quelto::testing::JoiningThread loop([&] {
    thread_id = current_thread_id();
    auto id = set_thread_timer(10'000, *env.world);
    timer_id.set_value(id.value_or(0));
    Msg msg;
    while (get_message(msg, *env.world) > 0) {
      if (msg.message == kWmTimer && msg.wparam == *id) ++ticks;
    }
    EXPECT_TRUE(kill_thread_timer(*id, *env.world));
    EXPECT_FALSE(kill_thread_timer(*id, *env.world));
  }, [&] {
    if (thread_id != 0) (void)post_thread_message(thread_id, kWmQuit, 0, 0, *env.world);
  });
  auto has_timer = timer_id.get_future();
  ASSERT_EQ(has_timer.wait_for(quelto::testing::kPatience), std::future_status::ready);
  const std::uint64_t id = has_timer.get();
  ASSERT_NE(id, 0u);
  SystemSim system(*env.world);
  env.clock.advance(9'999ms);
  // The loop has looked at its timer since the clock moved: not due yet.
  ASSERT_TRUE(system.wait_for_idle_message_loop(thread_id));
  EXPECT_EQ(ticks, 0);
  env.clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return ticks == 1; }));
  // Missed periods do not pile up.
  env.clock.advance(35'000ms);
  EXPECT_TRUE(eventually([&] { return ticks == 2; }));
  ASSERT_TRUE(system.wait_for_idle_message_loop(thread_id));
  EXPECT_EQ(ticks, 2);
  // Another thread's timer is not this one's to kill.
  EXPECT_FALSE(kill_thread_timer(id, *env.world));
  ASSERT_TRUE(post_thread_message(thread_id, kWmQuit, 0, 0, *env.world));
  EXPECT_TRUE(loop.join());
}

TEST(ThreadTimers, PeekWithoutRemovingLeavesTheTimerDue) {
  ManualWorld env;
  auto id = set_thread_timer(50, *env.world);
  ASSERT_TRUE(id);
  EXPECT_FALSE(peek_message(0, 0, 0, kPmRemove, *env.world));
  env.clock.advance(50ms);
  EXPECT_EQ(peek_message(0, 0, 0, kPmNoRemove, *env.world)->message, kWmTimer);
  auto msg = peek_message(0, 0, 0, kPmRemove, *env.world);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->wparam, *id);
  EXPECT_FALSE(peek_message(0, 0, 0, kPmRemove, *env.world));
  EXPECT_TRUE(kill_thread_timer(*id, *env.world));
}

TEST(HookChainControl, OpsSetTheTimeOutDropHooksAndReportCounts) {
  ManualWorld env;
  auto call = [&](std::string_view line) {
    auto reply = base::json::parse(env.world->handle_control_line(line));
    EXPECT_TRUE(reply) << line;
    return reply ? *reply : base::json::Value();
  };
  HookThread thread(*env.world, [](int, const KeyboardHookEvent&) -> std::int64_t { return 1; });
  EXPECT_EQ(call(R"({"op":"input.key","vk":66,"up":false})").get("delivered")->as_bool(), false);
  auto state = call(R"({"op":"input.state"})");
  EXPECT_EQ(state.get("keyboardHooks")->as_u64(), 1u);
  EXPECT_EQ(state.get("swallowedKeys")->as_u64(), 1u);
  EXPECT_EQ(state.get("hookTimeouts")->as_u64(), 0u);
  EXPECT_EQ(call(R"({"op":"input.hook_timeout","ms":500})").get("ok")->as_bool(), true);
  EXPECT_EQ(call(R"({"op":"input.hook_timeout","ms":0})").get("ok")->as_bool(), false);
  EXPECT_EQ(call(R"({"op":"input.drop_hooks"})").get("dropped")->as_u64(), 1u);
  EXPECT_EQ(call(R"({"op":"input.key","vk":66,"up":true})").get("delivered")->as_bool(), true);
}

}  // namespace
}  // namespace quelto::winport::hook_chain_test
