#include "quelto-windows/link/voice_key_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;

// The process-wide state on a manual clock, reset before and after, with the log lines
// captured.
class VoiceKeyStateTest : public ::testing::Test {
 protected:
  VoiceKeyStateTest() {
    base::set_default_clock(&clock_);
    reset_link_state_for_tests();
  }
  ~VoiceKeyStateTest() override {
    reset_link_state_for_tests();
    base::set_default_clock(nullptr);
  }

  base::ManualClock clock_;
  LinkLogCaptureForTests log_;
  VoiceKeySuppressorState& state_ = voice_key_suppressor_state();
};

TEST_F(VoiceKeyStateTest, VoiceClockCountsWholeMillisecondsFromItsFirstUse) {
  clock_.advance(5s);  // before the base is fixed: not counted
  EXPECT_EQ(voice_clock_ms(), 0u);
  clock_.advance(999'999ns);
  EXPECT_EQ(voice_clock_ms(), 0u);
  clock_.advance(1ns);
  EXPECT_EQ(voice_clock_ms(), 1u);
  clock_.advance(2500ms);
  EXPECT_EQ(voice_clock_ms(), 2501u);
}

TEST_F(VoiceKeyStateTest, RaisingTheGuardLogsTheStatsAndAsksTheSuppressorToReinstall) {
  std::vector<std::pair<OsThreadId, std::uint32_t>> posted;
  bool post_succeeds = true;
  set_post_thread_message([&](OsThreadId thread, std::uint32_t message) {
    posted.emplace_back(thread, message);
    return post_succeeds;
  });
  state_.seen = 7;
  state_.swallowed = 5;
  state_.leaked = 2;
  state_.waited_late = 1;
  state_.raw_remote_f5 = 12;
  state_.link_guard = true;

  // No suppressor thread: the line is still written, nothing is posted.
  set_voice_key_guard(true);
  EXPECT_TRUE(state_.voice_key_guard.load());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"suppressor_stats seen=7 swallowed=5 leaked=2 waited_late=1 "
                                                   "raw_remote_f5=12 link_guard=true"});
  EXPECT_TRUE(posted.empty());

  state_.suppressor_thread_id = 4242;
  state_.link_guard = false;
  post_succeeds = false;  // a failed post changes nothing
  set_voice_key_guard(true);
  EXPECT_TRUE(state_.voice_key_guard.load());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"suppressor_stats seen=7 swallowed=5 leaked=2 waited_late=1 "
                                                   "raw_remote_f5=12 link_guard=false"});
  EXPECT_EQ(posted, (std::vector<std::pair<OsThreadId, std::uint32_t>>{{4242, 0x8050}}));
}

TEST_F(VoiceKeyStateTest, WithoutAThreadMessagingPortNothingIsPosted) {
  EXPECT_FALSE(post_thread_message(4242, kReinstallVoiceKeyHookMessage));
  state_.suppressor_thread_id = 4242;
  set_voice_key_guard(true);  // must not fail for want of a poster
  EXPECT_TRUE(state_.voice_key_guard.load());
}

TEST_F(VoiceKeyStateTest, LoweringTheGuardStartsTheTail) {
  (void)voice_clock_ms();  // fix the base at 0
  clock_.advance(100ms);
  state_.voice_key_guard = true;
  set_voice_key_guard(false);
  EXPECT_FALSE(state_.voice_key_guard.load());
  EXPECT_EQ(state_.voice_key_grace_until.load(), 350u);
  EXPECT_TRUE(log_.lines().empty());

  clock_.advance(249ms);
  EXPECT_TRUE(voice_key_guarded());
  clock_.advance(1ms);
  EXPECT_FALSE(voice_key_guarded());
}

TEST_F(VoiceKeyStateTest, GuardedByEitherFlagOrBeforeTheDeadline) {
  (void)voice_clock_ms();
  clock_.advance(1000ms);
  struct Case {
    bool voice_guard;
    bool link_guard;
    std::uint64_t grace_until;
    bool guarded;
  };
  const Case cases[] = {
      {false, false, 0, false},    {true, false, 0, true},      {false, true, 0, true},
      {false, false, 1001, true},  {false, false, 1000, false},  // the deadline itself is past
      {false, false, 999, false},  {true, true, 999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.voice_guard << c.link_guard << " until " << c.grace_until);
    state_.voice_key_guard = c.voice_guard;
    state_.link_guard = c.link_guard;
    state_.voice_key_grace_until = c.grace_until;
    EXPECT_EQ(voice_key_guarded(), c.guarded);
  }
}

// An F5 press that waits for a late guard, as the suppressor's hook does: up to 60 ms.
class VoiceKeyGuardWaitTest : public VoiceKeyStateTest {
 protected:
  static constexpr std::uint64_t kWaitMs = 60;

  // The wait on its own thread; the test's end lets it go by its deadline.
  std::unique_ptr<quelto::testing::TestTask<bool>> start_wait() {
    (void)voice_clock_ms();
    auto waiting = std::make_unique<quelto::testing::TestTask<bool>>(
        [] { return wait_for_voice_key_guard(voice_clock_ms() + kWaitMs); },
        [this] { clock_.advance(std::chrono::milliseconds(kWaitMs)); });
    EXPECT_TRUE(clock_.wait_for_waiters(1));
    return waiting;
  }
  // The wait's answer once it has given one without the clock moving; a wait still asleep
  // is let go by its deadline (and fails the test).
  bool answered_at_once(quelto::testing::TestTask<bool>& waiting) {
    const bool answered = waiting.wait_for(quelto::testing::kPatience);
    if (!answered) clock_.advance(std::chrono::milliseconds(kWaitMs));
    EXPECT_TRUE(answered);
    return waiting.get();
  }
};

TEST_F(VoiceKeyGuardWaitTest, EveryWriterThatRaisesAGuardWakesTheWait) {
  struct Case {
    const char* writer;
    std::function<void()> raise;
  };
  const Case cases[] = {
      {"a voice session starts", [] { set_voice_key_guard(true); }},
      {"a link is being set up", [] { publish_phase(1, model::ConnectionPhase::connecting); }},
      {"the tail moves", [] { set_voice_key_grace_until(voice_clock_ms() + kVoiceKeyGraceMs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    reset_link_state_for_tests();
    auto waiting = start_wait();
    c.raise();
    EXPECT_TRUE(answered_at_once(*waiting));
  }
}

TEST_F(VoiceKeyGuardWaitTest, WithoutAGuardTheWaitEndsAtItsDeadline) {
  auto waiting = start_wait();
  clock_.advance(59ms);
  // It has looked at the time again and still waits.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_FALSE(waiting->wait_for(0ms));
  clock_.advance(1ms);
  EXPECT_FALSE(waiting->get());
}

TEST_F(VoiceKeyStateTest, StartResetAndReleaseClearTouchOnlyTheirFields) {
  const auto fill = [&] {
    state_.suppressor_active = true;
    state_.suppressor_thread_id = 77;
    state_.voice_key_guard = true;
    state_.link_guard = true;
    state_.voice_key_grace_until = 500;
    state_.press_state = kVoiceKeyPressPassed;
    state_.seen = 3;
  };

  fill();
  reset_voice_key_guard_state();
  EXPECT_FALSE(state_.voice_key_guard.load());
  EXPECT_FALSE(state_.link_guard.load());
  EXPECT_EQ(state_.voice_key_grace_until.load(), 0u);
  EXPECT_EQ(state_.press_state.load(), kVoiceKeyNoPress);
  EXPECT_TRUE(state_.suppressor_active.load());
  EXPECT_EQ(state_.suppressor_thread_id.load(), 77u);
  EXPECT_EQ(state_.seen.load(), 3u);  // counters run for the life of the process

  fill();
  clear_voice_key_suppressor_state();
  EXPECT_FALSE(state_.suppressor_active.load());
  EXPECT_EQ(state_.suppressor_thread_id.load(), 0u);
  EXPECT_FALSE(state_.voice_key_guard.load());
  EXPECT_EQ(state_.press_state.load(), kVoiceKeyNoPress);
  EXPECT_TRUE(state_.link_guard.load());  // the pool's guard and its tail are left as they are
  EXPECT_EQ(state_.voice_key_grace_until.load(), 500u);
  EXPECT_EQ(state_.seen.load(), 3u);
}

TEST_F(VoiceKeyStateTest, FirstWakeReconnectCallbackWins) {
  EXPECT_FALSE(run_wake_reconnect());

  int first_calls = 0;
  int second_calls = 0;
  auto token = std::make_shared<int>(0);
  EXPECT_TRUE(install_platform_event_callback([&] { ++first_calls; }));
  EXPECT_FALSE(install_platform_event_callback([&, token] { ++second_calls; }));
  EXPECT_EQ(token.use_count(), 1);  // the later callback was released unused

  EXPECT_TRUE(run_wake_reconnect());
  EXPECT_TRUE(run_wake_reconnect());
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(second_calls, 0);
}

}  // namespace
}  // namespace quelto::windows
