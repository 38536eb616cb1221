/*
 * Tests the process-wide link state that BLE workers publish into: a phase registry keyed by
 * worker, a remote-model registry, microphone ownership and the key-gate flag. Each publish_phase
 * recomputes the voice-key guard, which is raised while a worker sits in a transition phase (here
 * connecting, discovering, awaiting_capabilities or reconnecting), logs one line only when it goes
 * up or down, and on going down sets a grace deadline 250 ms past the clock. xiaomi_linked is
 * recomputed from phase and confirmed model by publish_phase, deregister_worker and
 * set_multi_remote_switch, but not by set_remote_model. deregister_worker removes every trace a
 * worker left.
 */
#include "quelto-windows/link/phase_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/voice_key_state.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::RemoteModel;
using Lines = std::vector<std::string>;

const std::string kGuardOn = "voice_f5_guard active=true reason=ble_link_transition";
const std::string kGuardOff = "voice_f5_guard active=false reason=ble_link_transition";

// The process-wide registries on a manual clock whose voice_clock_ms base is fixed at 0,
// reset before and after, with the log lines captured.
class PhaseRegistryTest : public ::testing::Test {
 protected:
  // The default clock is swapped before any registry is touched and voice_clock_ms is called once
  // at time 0, so deadlines are plain offsets: lowering at 40 ms plus 250 ms of grace gives 290.
  PhaseRegistryTest() {
    base::set_default_clock(&clock_);
    reset_link_state_for_tests();
    (void)voice_clock_ms();
  }
  // The registries are process-wide, so they are reset and the default clock cleared to keep one
  // test's state out of the next.
  ~PhaseRegistryTest() override {
    reset_link_state_for_tests();
    base::set_default_clock(nullptr);
  }

  // These read the atomics directly, whereas voice_key_guarded also counts the grace deadline.
  static bool guard() { return voice_key_suppressor_state().link_guard.load(); }
  static std::uint64_t deadline() { return voice_key_suppressor_state().voice_key_grace_until.load(); }
  static bool xiaomi_linked() { return key_gate_state().xiaomi_linked.load(); }

  base::ManualClock clock_;
  LinkLogCaptureForTests log_;
};

TEST_F(PhaseRegistryTest, OneRemoteConnectingThenReady) {
  publish_phase(1, ConnectionPhase::connecting);
  EXPECT_TRUE(guard());
  EXPECT_TRUE(voice_key_guarded());
  publish_phase(1, ConnectionPhase::discovering);
  publish_phase(1, ConnectionPhase::awaiting_capabilities);
  EXPECT_EQ(log_.lines(), Lines{kGuardOn});  // further transitions log nothing
  EXPECT_EQ(deadline(), 0u);

  clock_.advance(40ms);
  publish_phase(1, ConnectionPhase::ready);
  EXPECT_FALSE(guard());
  EXPECT_EQ(log_.lines(), (Lines{kGuardOn, kGuardOff}));
  EXPECT_EQ(deadline(), 290u);  // 250 ms after the last transition ended

  // At 289 ms the key is still guarded and at 290 it is not, so the grace runs up to but not
  // including the deadline.
  clock_.advance(249ms);
  EXPECT_TRUE(voice_key_guarded());
  clock_.advance(1ms);
  EXPECT_FALSE(voice_key_guarded());

  // Staying out of the transition phases moves neither the guard nor its deadline.
  publish_phase(1, ConnectionPhase::streaming);
  EXPECT_EQ(log_.lines().size(), 2u);
  EXPECT_EQ(deadline(), 290u);
}

// The guard is one flag over all workers: it stays up, with no second on line, while remote 2
// connects after remote 1 reconnected, and drops with a 260 ms deadline only when the last worker
// leaves at 10 ms.
TEST_F(PhaseRegistryTest, TwoRemotesLowerTheGuardOnlyWhenBothLeftTheTransition) {
  publish_phase(1, ConnectionPhase::ready);
  publish_phase(1, ConnectionPhase::reconnecting);
  publish_phase(2, ConnectionPhase::connecting);
  publish_phase(1, ConnectionPhase::ready);
  EXPECT_TRUE(guard());  // the second is still connecting
  publish_phase(2, ConnectionPhase::awaiting_capabilities);
  clock_.advance(10ms);
  publish_phase(2, ConnectionPhase::ready);
  EXPECT_FALSE(guard());
  EXPECT_EQ(log_.lines(), (Lines{kGuardOn, kGuardOff}));
  EXPECT_EQ(deadline(), 260u);
}

// The first publication for a worker inserts it; idle neither raises the guard nor logs.
TEST_F(PhaseRegistryTest, FirstPublicationAddsTheEntry) {
  EXPECT_TRUE(phase_registry_snapshot().empty());
  publish_phase(7, ConnectionPhase::idle);
  EXPECT_EQ(phase_registry_snapshot(), (PhaseRegistryMap{{7, ConnectionPhase::idle}}));
  EXPECT_FALSE(guard());
  EXPECT_TRUE(log_.lines().empty());

  // A new worker that publishes connecting raises the guard at once.
  publish_phase(3, ConnectionPhase::connecting);
  EXPECT_EQ(phase_registry_snapshot(),
            (PhaseRegistryMap{{3, ConnectionPhase::connecting}, {7, ConnectionPhase::idle}}));
  EXPECT_TRUE(guard());
  EXPECT_EQ(log_.lines(), Lines{kGuardOn});
}

// Worker 2's claim fails while 1 owns the microphone, which leaves 2 as a waiter; when 1 goes,
// ownership is cleared rather than handed to the waiter.
TEST_F(PhaseRegistryTest, WorkerEndingWhileReconnectingLowersTheGuardAndLeavesNoTrace) {
  set_remote_model(1, RemoteModel::rc001);
  publish_phase(1, ConnectionPhase::reconnecting);
  set_remote_model(2, RemoteModel::rc003);
  publish_phase(2, ConnectionPhase::ready);
  ASSERT_TRUE(microphone_ownership().claim(1));
  ASSERT_FALSE(microphone_ownership().claim(2));
  ASSERT_TRUE(xiaomi_linked());

  clock_.advance(5ms);
  // Deregistering at 5 ms gives a 255 ms deadline and removes worker 1's phase, model and
  // ownership.
  deregister_worker(1);
  // Idle was published before the entry went away: that is what lowers the guard.
  EXPECT_EQ(log_.lines(), (Lines{kGuardOn, kGuardOff}));
  EXPECT_FALSE(guard());
  EXPECT_EQ(deadline(), 255u);
  EXPECT_EQ(phase_registry_snapshot(), (PhaseRegistryMap{{2, ConnectionPhase::ready}}));
  EXPECT_EQ(remote_model_registry_snapshot(), (RemoteModelRegistryMap{{2, RemoteModel::rc003}}));
  EXPECT_EQ(microphone_ownership().owner(), std::nullopt);
  EXPECT_TRUE(xiaomi_linked());  // the other remote is still linked

  deregister_worker(2);  // a waiter is forgotten too
  EXPECT_TRUE(microphone_ownership().waiters().empty());
  EXPECT_TRUE(phase_registry_snapshot().empty());
  EXPECT_TRUE(remote_model_registry_snapshot().empty());
  EXPECT_FALSE(xiaomi_linked());
  EXPECT_EQ(log_.lines().size(), 2u);
}

// The flag is only stored, but each set recomputes xiaomi_linked, which clears the stale true
// because no worker is registered.
TEST_F(PhaseRegistryTest, MultiRemoteSwitchStoresTheFlagAndRecomputesTheLink) {
  key_gate_state().xiaomi_linked = true;  // stale
  set_multi_remote_switch(true);
  EXPECT_TRUE(multi_remote_switch());
  set_multi_remote_switch(false);
  EXPECT_FALSE(multi_remote_switch());
  EXPECT_FALSE(xiaomi_linked());  // no workers

  // A model confirmed after the worker's last publication counts from the next recompute.
  publish_phase(4, ConnectionPhase::ready);
  // set_remote_model alone does not recompute, so the flag stays false until the next
  // set_multi_remote_switch.
  set_remote_model(4, RemoteModel::rc001);
  EXPECT_FALSE(xiaomi_linked());
  set_multi_remote_switch(false);
  EXPECT_TRUE(xiaomi_linked());
}

// Every phase is tried with every model; only awaiting_capabilities, ready, streaming, draining
// and reconnecting together with rc001 or rc003 count as linked.
TEST_F(PhaseRegistryTest, XiaomiLinkedByPhaseAndModel) {
  const RemoteModel models[] = {RemoteModel::rc001, RemoteModel::rc003, RemoteModel::g10,
                                RemoteModel::t1,    RemoteModel::q5,    RemoteModel::unknown};
  for (std::size_t p = 0; p < model::kConnectionPhaseNames.size(); ++p) {
    const auto phase = static_cast<ConnectionPhase>(p);
    const bool linked_phase = phase == ConnectionPhase::awaiting_capabilities || phase == ConnectionPhase::ready ||
                              phase == ConnectionPhase::streaming || phase == ConnectionPhase::draining ||
                              phase == ConnectionPhase::reconnecting;
    for (const RemoteModel m : models) {
      SCOPED_TRACE(std::string(model::wire_name(phase)) + " " + std::string(model::wire_name(m)));
      set_remote_model(1, m);
      publish_phase(1, phase);
      EXPECT_EQ(xiaomi_linked(), linked_phase && (m == RemoteModel::rc001 || m == RemoteModel::rc003));
      // Deregistering after each pair drops the model as well, so the next pair starts with only
      // what it sets.
      deregister_worker(1);
    }
    // A linked phase without a confirmed model does not count.
    publish_phase(1, phase);
    EXPECT_FALSE(xiaomi_linked());
    deregister_worker(1);
  }

  // One linked Xiaomi remote among others is enough.
  set_remote_model(1, RemoteModel::g10);
  publish_phase(1, ConnectionPhase::ready);
  set_remote_model(2, RemoteModel::rc003);
  publish_phase(2, ConnectionPhase::failed);
  set_remote_model(3, RemoteModel::rc001);
  publish_phase(3, ConnectionPhase::draining);
  EXPECT_TRUE(xiaomi_linked());
}

// The overloads without an id key by current_os_thread_id, so each thread finds its own entry
// while the others run.
TEST_F(PhaseRegistryTest, WorkersOnTheirOwnThreadsUseTheirThreadIds) {
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  std::vector<int> keyed_by_own_id(kWorkers, 0);
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([i, &keyed_by_own_id] {
      set_remote_model_for_current_thread(RemoteModel::rc001);
      publish_phase(ConnectionPhase::connecting);
      publish_phase(ConnectionPhase::ready);
      const auto phases = phase_registry_snapshot();
      const auto it = phases.find(current_os_thread_id());
      keyed_by_own_id[i] = it != phases.end() && it->second == ConnectionPhase::ready &&
                           remote_model_registry_snapshot().contains(current_os_thread_id());
      deregister_worker();
    });
  }
  for (auto& w : workers) w.join();

  EXPECT_EQ(keyed_by_own_id, std::vector<int>(kWorkers, 1));
  EXPECT_TRUE(phase_registry_snapshot().empty());
  EXPECT_TRUE(remote_model_registry_snapshot().empty());
  EXPECT_FALSE(guard());
  EXPECT_FALSE(xiaomi_linked());
  // However the workers interleaved, the guard went up and down in turn.
  const Lines lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  // The guard can stay up across overlapping workers, but each on is followed by exactly one off,
  // so the log alternates and has even length.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], i % 2 == 0 ? kGuardOn : kGuardOff);
  EXPECT_EQ(lines.size() % 2, 0u);
}

}  // namespace
}  // namespace quelto::windows
