/*
 * Tests the BLE reconnect policy on a manual clock. It covers the doubling delay and user notice
 * from schedule_reconnect, and what scheduling clears in the session record. It also covers
 * radio-recovery decisions after repeated failures: cycles per window, the cooldown, reopened
 * windows, and cases where the cycle is skipped. Finally it covers the wake handler. The fixture
 * owns one session, one ReconnectState and a radio-cycle callback that counts calls and returns a
 * preset result. fail() models one failed attempt as scheduling followed by a decision. Link state
 * is reset before and after each test.
 */
#include "quelto-windows/ble/reconnect_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/link/thread_id.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using Lines = std::vector<std::string>;

// One worker's reconnect state on a manual clock, with a radio cycle that answers as told
// and the policy's own log lines captured (the phase registry's guard lines left out).
class ReconnectPolicyTest : public ::testing::Test {
 protected:
  ReconnectPolicyTest() { reset_link_state_for_tests(); }
  ~ReconnectPolicyTest() override { reset_link_state_for_tests(); }

  // take() empties the capture, so each call returns only lines written since the last one. Guard
  // lines are dropped, and an empty prefix keeps everything else.
  Lines lines(std::string_view prefix = "") {
    Lines out;
    for (auto& l : log_.take()) {
      if (l.starts_with("voice_f5_guard")) continue;
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }
  ConnectionSessionRecord record() const { return session_.image(); }

  // One failed reconnect with `code`, as the worker handles it: scheduled, then decided.
  void fail(std::string_view code = "gatt_status_failed") {
    // Scheduling first, as the worker does. When a radio cycle runs, the decision replaces the
    // deadline set here with a fresh 2 s one.
    schedule_reconnect(session_, state_, clock_, "失败");
    decide_radio_recovery(session_, state_, clock_, code, current_os_thread_id(), radio_);
  }

  base::ManualClock clock_;
  ConnectionSession session_;
  ReconnectState state_;
  int cycles_ = 0;
  // Left as constructed, it makes the cycle report passed, as the restart tests expect.
  base::Expected<void, std::string> cycle_result_;
  // Counts each radio restart and answers with cycle_result_, so tests can set success or failure
  // beforehand.
  RadioCycleFn radio_ = [this] {
    ++cycles_;
    return cycle_result_;
  };
  LinkLogCaptureForTests log_;
};

TEST_F(ReconnectPolicyTest, DelaysDoubleUpToThirtySecondsAndTheNoticeCountsTheAttempts) {
  // Doubling from 2 s: 2, 4, 8, 16. The next step would be 32 s, so it is capped at 30 s, and it
  // stays there.
  const std::int64_t expected_ms[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t i = 0; i < std::size(expected_ms); ++i) {
    const auto before = clock_.now();
    schedule_reconnect(session_, state_, clock_, "小米语音遥控器蓝牙连接已断开");
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(lines(), Lines{"ble_reconnect phase=scheduled attempt=" + n +
                             " delay_ms=" + std::to_string(expected_ms[i]) + " reason_code=connection_failed"});
    // The clock never moves, so the deadline minus the time before scheduling is exactly the
    // delay.
    EXPECT_EQ(*state_.deadline - before, std::chrono::milliseconds(expected_ms[i]));
    EXPECT_EQ(record().last_error, "小米语音遥控器蓝牙连接已断开；将在 " + std::to_string(expected_ms[i] / 1000) +
                                       " 秒后进行第 " + n + " 次重连");
    EXPECT_EQ(record().reconnect_attempt, i + 1);
  }
  EXPECT_EQ(record().phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(phase_registry_snapshot().at(current_os_thread_id()), ConnectionPhase::reconnecting);
}

TEST_F(ReconnectPolicyTest, SchedulingClearsTheStreamButKeepsTheRemote) {
  {
    // The record is read and written under the session's mutex, so the fields are seeded under it
    // as well.
    std::lock_guard lock(session_.mutex);
    auto& r = session_.record;
    r.phase = ConnectionPhase::streaming;
    r.capabilities = model::AtvvCapabilities{.version = 0x0100, .codecs = 3};
    r.voice_state = model::VoiceSessionState::streaming;
    r.generation = 7;
    r.remote_name = "小米蓝牙遥控器2";
    r.remote_model = model::RemoteModel::rc001;
    r.decoded_samples = 1600;
  }
  schedule_reconnect(session_, state_, clock_, "x");
  const auto r = record();
  // Stream state is cleared, while the remote's identity and the decoded sample count survive.
  EXPECT_FALSE(r.capabilities);
  EXPECT_EQ(r.voice_state, model::VoiceSessionState::idle);
  EXPECT_EQ(r.generation, 0u);
  EXPECT_EQ(r.remote_name, "小米蓝牙遥控器2");
  EXPECT_EQ(r.remote_model, model::RemoteModel::rc001);
  EXPECT_EQ(r.decoded_samples, 1600u);
}

TEST_F(ReconnectPolicyTest, FifthFailureRestartsTheRadioAndTheNextRunStartsAfresh) {
  // Four failures in a row stay below the threshold of five, so no cycle runs.
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(cycles_, 0);
  (void)lines();

  fail();
  EXPECT_EQ(cycles_, 1);
  EXPECT_EQ(lines("ble_radio_recovery"),
            (Lines{"ble_radio_recovery phase=requested consecutive_failures=5 window=1 cycle=1 max_cycles=2",
                   "ble_radio_recovery phase=completed terminal_result=passed window=1 cycle=1 retry_delay_ms=2000"}));
  EXPECT_EQ(record().last_error, "蓝牙无线电已重启，正在重新连接小米语音遥控器…");
  // A successful cycle resets the attempt count and the backoff, and schedules the next try 2 s
  // out.
  EXPECT_EQ(record().reconnect_attempt, 0u);
  EXPECT_EQ(*state_.deadline, clock_.now() + 2s);
  EXPECT_EQ(state_.backoff.attempt, 0u);

  // The next failure is the first of a new run, 2 s again.
  schedule_reconnect(session_, state_, clock_, "失败");
  EXPECT_EQ(record().reconnect_attempt, 1u);
  EXPECT_EQ(*state_.deadline, clock_.now() + 2s);
}

TEST_F(ReconnectPolicyTest, SecondCycleStartsTheCooldownAndTheNextWindowOpensAfterIt) {
  for (int i = 0; i < 5; ++i) fail();
  (void)lines();
  // The first five failures used cycle 1. These five use cycle 2, which is window 1's maximum, and
  // start the cooldown.
  for (int i = 0; i < 5; ++i) fail();
  EXPECT_EQ(cycles_, 2);
  EXPECT_EQ(lines("ble_radio_recovery phase=requested"),
            Lines{"ble_radio_recovery phase=requested consecutive_failures=5 window=1 cycle=2 max_cycles=2"});

  // Cooling down: however many failures, no cycle for 60 s.
  for (int i = 0; i < 7; ++i) fail();
  clock_.advance(59999ms);
  // Still 1 ms short of the 60 s cooldown, so no cycle runs.
  fail();
  EXPECT_EQ(cycles_, 2);
  EXPECT_TRUE(lines("ble_radio_recovery").empty());

  // The first failure after the cooldown, with at least 5 in a row, reopens at once.
  clock_.advance(1ms);
  fail();
  EXPECT_EQ(cycles_, 3);
  // The count restarts after each cycle: 7 failures plus the one at 59,999 ms plus this one make
  // 9.
  EXPECT_EQ(lines("ble_radio_recovery"),
            (Lines{"ble_radio_recovery phase=window_reopened window=2 cooldown_ms=60000",
                   "ble_radio_recovery phase=requested consecutive_failures=9 window=2 cycle=1 max_cycles=2",
                   "ble_radio_recovery phase=completed terminal_result=passed window=2 cycle=1 retry_delay_ms=2000"}));
  EXPECT_EQ(state_.recovery.window, 2u);
  // state counts the cycles run in the current window: 1 here, 0 where a window has opened without
  // one.
  EXPECT_EQ(state_.recovery.state, 1u);
}

TEST_F(ReconnectPolicyTest, AfterTheCooldownAShortRunWaitsForItsFifthFailure) {
  // Ten failures use both cycles of window 1, and the last cycle leaves no failures in the run.
  for (int i = 0; i < 10; ++i) fail();
  EXPECT_EQ(cycles_, 2);
  clock_.advance(60s);
  // A run of 1 opens window 2 but needs five failures before cycling.
  fail();  // the first of a new run: the window opens but waits
  EXPECT_EQ(cycles_, 2);
  EXPECT_EQ(state_.recovery.window, 2u);
  EXPECT_EQ(state_.recovery.state, 0u);
  for (int i = 0; i < 3; ++i) fail();
  EXPECT_EQ(cycles_, 2);
  fail();
  EXPECT_EQ(cycles_, 3);
  EXPECT_EQ(lines("ble_radio_recovery phase=requested").back(),
            "ble_radio_recovery phase=requested consecutive_failures=5 window=2 cycle=1 max_cycles=2");
}

TEST_F(ReconnectPolicyTest, AFailedCycleIsShownAndReconnectingGoesOn) {
  // The cycle fails with this text, which must reach the user notice.
  cycle_result_ = base::fail(std::string("未找到蓝牙无线电"));
  for (int i = 0; i < 5; ++i) fail();
  EXPECT_EQ(lines("ble_radio_recovery phase=completed"),
            Lines{"ble_radio_recovery phase=completed terminal_result=failed window=1 cycle=1 "
                  "error_domain=bluetooth_radio error_code=cycle_failed retryable=true"});
  EXPECT_EQ(record().last_error,
            "蓝牙自动恢复本轮未成功：未找到蓝牙无线电。应用会继续自动重连并在冷却后再次恢复，无需手动开关蓝牙。");
  // Even after a failed cycle, the retry is 2 s out with a fresh backoff.
  EXPECT_EQ(*state_.deadline, clock_.now() + 2s);
  EXPECT_EQ(state_.backoff.attempt, 0u);
}

TEST_F(ReconnectPolicyTest, ExhaustedStackNeverRestartsTheRadio) {
  for (const std::string_view code : {"windows_resource_exhausted", "winrt_operation_aborted"}) {
    SCOPED_TRACE(code);
    // Resets the policy state for each code. cycles_ is not reset, but it must stay 0 throughout.
    state_ = {};
    for (int i = 0; i < 12; ++i) fail(code);
    EXPECT_EQ(cycles_, 0);
    const Lines decisions = lines("ble_recovery_decision");
    ASSERT_EQ(decisions.size(), 12u);
    // The fifth decision, at five in a row, is where a cycle would otherwise run, so it records
    // why it skipped.
    EXPECT_EQ(decisions[4],
              "ble_recovery_decision action=skip_recovery reason=stack_exhausted_proven_ineffective "
              "error_code=" +
                  std::string(code) + " consecutive_failures=5 radio_cycle=skipped pnp_restart=skipped");
    EXPECT_EQ(record().last_error, "蓝牙链路暂时不可用，正在持续重试…");
    EXPECT_EQ(record().phase, ConnectionPhase::reconnecting);
    EXPECT_EQ(state_.recovery.state, 0u);
  }
}

TEST_F(ReconnectPolicyTest, AnotherConnectedRemoteInMultiRemoteModeBlocksTheCycle) {
  // A made-up thread id for a second worker.
  const OsThreadId other = current_os_thread_id() + 1;
  publish_phase(other, ConnectionPhase::ready);
  set_multi_remote_switch(true);
  // With the switch on and another remote ready, the fifth failure is skipped rather than cycling.
  for (int i = 0; i < 5; ++i) fail();
  EXPECT_EQ(cycles_, 0);
  EXPECT_EQ(lines("multi_remote").back(),
            "multi_remote action=radio_recovery result=skipped reason=another_remote_connected");
  EXPECT_EQ(state_.recovery.state, 0u);

  // Not connected any more (or the switch off): the next failure, the sixth, restarts it.
  publish_phase(other, ConnectionPhase::reconnecting);
  // The run is now six long, so the first failure after the other remote drops cycles at once.
  fail();
  EXPECT_EQ(cycles_, 1);
}

TEST_F(ReconnectPolicyTest, WakeRetriesAPendingReconnectAtOnceWithAFreshBackoff) {
  // Three schedules leave a pending deadline and a backoff grown past its start.
  for (int i = 0; i < 3; ++i) schedule_reconnect(session_, state_, clock_, "x");
  (void)lines();
  // The flags are has_session, has_target and suspended. Only a target is present, which is the
  // "hidi" trigger in the log.
  EXPECT_TRUE(handle_wake_reconnect(session_, state_, clock_, false, true, false));
  EXPECT_EQ(lines(), Lines{"wake_reconnect triggered=hidi backoff_reset=true"});
  // The deadline moves to now, and the backoff is back to its 2 s start.
  EXPECT_EQ(*state_.deadline, clock_.now());
  EXPECT_EQ(state_.backoff.attempt, 0u);
  EXPECT_EQ(state_.backoff.current, base::Clock::Duration(2s));
  EXPECT_EQ(record().reconnect_attempt, 0u);
}

TEST_F(ReconnectPolicyTest, WakeIsIgnoredUnlessAReconnectIsPendingForATargetWhileAwake) {
  struct Case {
    const char* name;
    bool pending, has_session, has_target, suspended;
  };
  const Case cases[] = {
      {"nothing pending", false, false, true, false},
      {"connected", true, true, true, false},
      {"no target", true, false, false, false},
      {"asleep", true, false, true, true},
  };
  // In each case the handler returns false, logs nothing and leaves the deadline and attempt as
  // they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = {};
    if (c.pending) schedule_reconnect(session_, state_, clock_, "x");
    (void)lines();
    const auto before = state_;
    EXPECT_FALSE(handle_wake_reconnect(session_, state_, clock_, c.has_session, c.has_target, c.suspended));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(state_.deadline, before.deadline);
    EXPECT_EQ(state_.backoff.attempt, before.backoff.attempt);
  }
}

}  // namespace
}  // namespace quelto::windows
