// The outside of a worker's thread: start and power registration, the stop when the last
// handle goes, the exit shutdown with its budget, the final release at process exit, and the
// T1/Q5 voice request.

#include "quelto-windows/ble/ble_worker_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/tests/ble_worker_test_support.h"
#include "winport/sim/ble_sim.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::PlatformErrorKind;
using quelto::testing::eventually;
using test_support::without_elapsed;
using test_support::WorkerHarness;
using Lines = std::vector<std::string>;
using winport::OpRule;

// Every shutdown request line starts with this text and ends with the budget in milliseconds, so a
// 5s budget appends "5000" and a 0ns budget appends "0".
const std::string kShutdownRequested = "app_exit ble_session_shutdown phase=requested timeout_ms=";

// Gathers the app_exit lines through without_elapsed, so expectations can compare lines whose
// elapsed time differs from run to run; the expected strings show that field as "elapsed_ms=N".
Lines shutdown_lines(const WorkerHarness& h) {
  Lines out;
  for (const auto& l : h.lines("app_exit")) out.push_back(without_elapsed(l));
  return out;
}

TEST(BleWorkerThread, StartsANamedThreadWithPowerNotificationsAndTheLastHandleStopsIt) {
  // Counted before the harness starts, so named threads still alive from other tests do not upset
  // the +1 check or the return to this count.
  const std::size_t before = base::live_named_threads(kBleWorkerThreadName);
  WorkerHarness h;
  h.start();
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), before + 1);
  EXPECT_TRUE(h.worker->power_notifications_available());
  EXPECT_TRUE(h.worker->snapshot().power_notifications_available);
  EXPECT_EQ(h.sim().power_registrations(), 1u);
  EXPECT_EQ(h.worker->snapshot().phase, ConnectionPhase::idle);

  h.connect_ready();
  h.worker.reset();  // unregisters, sends Shutdown, joins
  // The count is already back when reset returns, so dropping the last handle waits for the thread
  // to end rather than only signalling it.
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), before);
  EXPECT_EQ(h.sim().power_registrations(), 0u);
  // Stopping also closes every simulated device object, and the worker's entry leaves the phase
  // registry.
  test_support::expect_nothing_open(h.sim());
  EXPECT_TRUE(phase_registry_snapshot().empty());
}

TEST(BleWorkerThread, ARefusedPowerRegistrationOnlyMeansNoSleepMessages) {
  WorkerHarness h;
  // A failing rule on the registration call makes it refuse; the worker still starts and
  // connect_ready still reaches ready, so only the availability flag changes.
  ASSERT_TRUE(
      h.sim().add_rule(OpRule::failing("PowerRegisterSuspendResumeNotification", winport::SimFailure::win32_code(5))));
  h.start();
  EXPECT_FALSE(h.worker->power_notifications_available());
  EXPECT_FALSE(h.worker->snapshot().power_notifications_available);
  h.connect_ready();
}

TEST(BleWorkerThread, AThreadThatCannotStartLeavesAFailedRecordAndAnUnavailableWorker) {
  WorkerHarness h;
  {
    // Spawning a thread with the worker's name fails only inside this block; start() still yields
    // a handle, and its snapshot carries the failure.
    base::ThreadSpawnFailureForTests refuse(kBleWorkerThreadName);
    h.start();
  }
  const auto snapshot = h.worker->snapshot();
  EXPECT_EQ(snapshot.phase, ConnectionPhase::failed);
  // The error joins a fixed prefix with the text of EAGAIN, the errno the refused spawn is
  // expected to give.
  EXPECT_EQ(snapshot.last_error, std::string("无法启动 BLE 工作线程：") + std::strerror(EAGAIN));
  EXPECT_EQ(snapshot.remote_model, model::RemoteModel::unknown);
  EXPECT_FALSE(snapshot.power_notifications_available);
  EXPECT_EQ(h.sim().power_registrations(), 0u);

  // With no thread to answer, the shutdown fails as ble_worker_unavailable, yet it still logs both
  // its requested and completed lines.
  auto shutdown = ble_session_shutdown(*h.worker, 5s);
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().kind(), PlatformErrorKind::ble_worker_unavailable);
  EXPECT_EQ(shutdown_lines(h), (Lines{kShutdownRequested + "5000",
                                      "app_exit ble_session_shutdown phase=completed terminal_result=failed "
                                      "error_code=worker_unavailable elapsed_ms=N"}));
  // send returns false because nothing receives, and release_at_exit has no thread to join.
  EXPECT_FALSE(h.send(WakeReconnectMessage{}));
  h.worker->release_at_exit();  // nothing to stop
}

TEST(BleWorkerThread, AWorkerWhoseRuntimeCannotStartFailsWithoutEnteringTheRegistry) {
  WorkerHarness h;
  // Here the thread does start, but its runtime set-up fails and it ends by itself; the wait for
  // zero live threads must come before the record is read.
  ASSERT_TRUE(h.sim().add_rule(OpRule::failing("RoInitialize", winport::SimFailure::hresult_code(winport::kEFail))));
  h.start();
  ASSERT_TRUE(base::wait_for_live_named_threads(kBleWorkerThreadName, 0));
  const auto r = h.record();
  EXPECT_EQ(r.phase, ConnectionPhase::failed);
  EXPECT_EQ(r.last_error, "WinRT 初始化失败：" + winport::win_error(winport::kEFail).text());
  // The worker ends before it registers, so the registry never gets an entry.
  EXPECT_TRUE(phase_registry_snapshot().empty());
  EXPECT_FALSE(h.send(WakeReconnectMessage{}));
}

TEST(BleWorkerThread, SessionShutdownEndsTheSessionBeforeItAcknowledges) {
  WorkerHarness h;
  h.start();
  h.connect_ready();
  // Success means the session ended before the answer came, so nothing is open; the registry
  // empties a moment later, hence eventually.
  ASSERT_TRUE(ble_session_shutdown(*h.worker, 5s));
  EXPECT_EQ(shutdown_lines(h),
            (Lines{kShutdownRequested + "5000",
                   "app_exit ble_session_shutdown phase=completed terminal_result=passed error_code=none "
                   "elapsed_ms=N"}));
  test_support::expect_nothing_open(h.sim());
  ASSERT_TRUE(eventually([] { return phase_registry_snapshot().empty(); }));

  // The worker has ended: a second shutdown finds nobody, and the drop joins at once.
  h.log.take();
  // The thread is gone by now, so a second call fails as unavailable instead of timing out.
  auto again = ble_session_shutdown(*h.worker, 5s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), PlatformErrorKind::ble_worker_unavailable);
  h.worker.reset();
}

TEST(BleWorkerThread, AZeroBudgetTimesOutUnlessTheAnswerIsAlreadyThere) {
  WorkerHarness h;
  h.start();
  // The worker is stuck in a set-up stage, so nothing can answer in time.
  ASSERT_TRUE(h.sim().add_rule(OpRule::hanging("BluetoothLEDevice.GetGattServicesForUuidAsync")));
  // The connect is sent by hand so the test does not block on its answer, as connect() would.
  auto [reply, answer] = base::channel<SessionReply>(h.world.clock, 1);
  ASSERT_TRUE(h.send(ConnectMessage{h.device_id(), std::move(reply)}));
  // Shutdown is only asked once the worker is really stuck in the hanging call.
  ASSERT_TRUE(h.sim().wait_for_hung(1));

  // With a zero budget nothing can arrive in time, so the call fails with ble_timeout and logs
  // shutdown_timeout.
  auto shutdown = ble_session_shutdown(*h.worker, 0ns);
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().kind(), PlatformErrorKind::ble_timeout);
  EXPECT_EQ(shutdown_lines(h),
            (Lines{kShutdownRequested + "0",
                   "app_exit ble_session_shutdown phase=completed terminal_result=failed error_code=shutdown_timeout "
                   "elapsed_ms=N"}));

  // The Shutdown was sent all the same: once the stage goes on, the worker ends by itself.
  h.sim().release_all();
  // Releasing the hung call lets the worker reach the queued Shutdown, after which its thread
  // ends.
  EXPECT_TRUE(base::wait_for_live_named_threads(kBleWorkerThreadName, 0));
}

// Decision: at process exit a worker stuck in a GATT stage is waited for 2 s, then abandoned
// with a line; what it uses stays alive, so it may still finish later.
TEST(BleWorkerThread, ExitReleaseAbandonsAWorkerStuckInAStageAfterTwoSeconds) {
  WorkerHarness h;
  h.start();
  ASSERT_TRUE(h.sim().add_rule(OpRule::hanging("BluetoothLEDevice.GetGattServicesForUuidAsync")));
  auto [reply, answer] = base::channel<SessionReply>(h.world.clock, 1);
  ASSERT_TRUE(h.send(ConnectMessage{h.device_id(), std::move(reply)}));
  ASSERT_TRUE(h.sim().wait_for_hung(1));

  // release_at_exit runs on its own thread because its join waits on the manual clock, which only
  // this test advances.
  quelto::testing::JoiningThread exit_thread([&] { h.worker->release_at_exit(); }, [&] { h.world.clock.advance(2s); });
  // The first advance must come after the join is asleep, so the two seconds are counted from the
  // join's start.
  ASSERT_TRUE(h.world.clock.wait_for_sleeper(exit_thread.get_id()));  // the exit's join
  // One nanosecond short of the two-second budget the worker is not yet abandoned; the next
  // nanosecond reaches exactly 2000 ms, matching elapsed_ms=2000.
  h.world.clock.advance(2s - 1ns);
  // The join has looked at the new time and waits on.
  ASSERT_TRUE(h.world.clock.wait_for_sleeper(exit_thread.get_id()));
  EXPECT_TRUE(h.lines("app_exit").empty());
  h.world.clock.advance(1ns);
  ASSERT_TRUE(exit_thread.join());
  EXPECT_EQ(h.lines("app_exit"),
            Lines{"app_exit ble_worker_join result=abandoned error_domain=thread error_code=join_timeout "
                  "timeout_ms=2000 retryable=false elapsed_ms=2000"});
  // Power notifications are gone although the abandoned thread is still alive.
  EXPECT_EQ(h.sim().power_registrations(), 0u);
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), 1u);

  // The platform lets go of everything; the worker still finishes on its own references.
  h.worker.reset();
  h.sim().release_all();
  EXPECT_TRUE(base::wait_for_live_named_threads(kBleWorkerThreadName, 0));
  // The reply channel stayed alive with the worker, so its late answer still arrives.
  EXPECT_TRUE(answer.recv());  // it still answered its connect
}

TEST(BleWorkerThread, ExitReleaseOfAWorkerThatEndsInTimeJoinsIt) {
  WorkerHarness h;
  h.start();
  h.connect_ready();
  // An idle worker ends within the budget, so the join succeeds and no app_exit line is written;
  // only abandoning logs.
  h.worker->release_at_exit();
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), 0u);
  EXPECT_TRUE(h.lines("app_exit").empty());
  test_support::expect_nothing_open(h.sim());
}

TEST(BleWorkerThread, VoiceRequestsNeedAReadyT1OrQ5) {
  WorkerHarness h;
  h.start();
  h.connect_ready();
  for (const bool active : {true, false}) {
    // Both an on and an off request are refused while the ready remote is the scenario's RC001.
    auto refused = request_t1_voice(*h.worker, active);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(), "ATVV protocol failed: 请先连接 T1 或 Q5 并等待语音就绪");
  }

  // Overwrites the shared record under its mutex to pose as another model and phase, since the
  // simulated remote is an RC001.
  auto set_record = [&](model::RemoteModel m, ConnectionPhase p) {
    std::lock_guard lock(h.worker->session()->mutex);
    h.worker->session()->record.remote_model = m;
    h.worker->session()->record.phase = p;
  };
  set_record(model::RemoteModel::t1, ConnectionPhase::awaiting_capabilities);
  // A T1 still awaiting capabilities is refused, while a streaming Q5 below is accepted.
  EXPECT_FALSE(request_t1_voice(*h.worker, true));
  set_record(model::RemoteModel::q5, ConnectionPhase::streaming);
  EXPECT_TRUE(request_t1_voice(*h.worker, false));

  ASSERT_TRUE(ble_session_shutdown(*h.worker, 5s));
  // The request below must meet an ended thread, which gives its own "stopped" error rather than
  // the not-ready one.
  ASSERT_TRUE(eventually([] { return base::live_named_threads(kBleWorkerThreadName) == 0; }));
  auto stopped = request_t1_voice(*h.worker, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display_text(), "ATVV protocol failed: 语音线程已停止");
}

}  // namespace
}  // namespace quelto::windows
