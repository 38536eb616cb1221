// The connection pool: the single-remote rules of this edition and the multi-remote rules
// behind the test switch, the requests with their reply limit, the snapshots, the wake
// broadcast, the shutdown with one shared deadline and the exit release. Fake workers
// (the test answers their messages) where a case needs control over the replies; real
// workers on the simulated world for the paths through a live remote.

#include "quelto-windows/ble/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/tests/ble_worker_test_support.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::ConnectionSnapshot;
using model::PlatformErrorKind;
using model::RemoteModel;
using quelto::testing::eventually;
using test_support::without_elapsed;
using Lines = std::vector<std::string>;

// The JSON the pool reports while multi-remote mode is off: disabled, with no devices. Tests
// compare against it to show that single-remote activity never enters the pool.
const std::string kNoPool = R"({"enabled":false,"devices":[]})";

// ---------------------------------------------------------------------------------------
// Fake workers: a handle whose channel the test reads, with a record the test writes.

class FakeWorker {
 public:
  // Builds a worker handle with no code running behind it. The pool sends into the channel, and
  // the test reads the other end and answers each request by hand. The handle is given the manual
  // clock passed in, while the inbox waits on this fake's own real clock. A wait for the next
  // message therefore never depends on simulated time that nobody advances.
  FakeWorker(base::Clock& reply_clock, winport::World& world, bool power)
      : session(std::make_shared<ConnectionSession>()) {
    // The channel is unbounded, so the pool's sends do not block on a test that has not read yet.
    auto [sender, receiver] = base::unbounded_channel<WorkerMessage>(real_clock_);
    inbox_ = std::move(receiver);
    std::unique_ptr<SuspendResumeRegistration> registration;
    // With power on, the sender is registered for suspend/resume notifications in the simulated
    // world and the registration is handed to the handle. The exit-release test counts these
    // registrations. A failed registration fails the test but still builds a handle without one.
    if (power) {
      auto registered = register_suspend_resume_notification(sender, world);
      EXPECT_TRUE(registered);
      if (registered) registration = std::move(*registered);
    }
    // An empty StoppableThread takes the place of the worker thread, because the test thread plays
    // the worker.
    auto made = std::make_shared<BleWorkerHandle>(sender, session, base::StoppableThread(), std::move(registration), reply_clock);
    // Two references are kept. The weak one lets tests see, through expired() and lock(), whether
    // the pool still holds the handle. The strong one is moved out once by take_started.
    handle = made;
    started_ = made;
  }

  // Handed to the pool once; the fake itself keeps only a weak reference.
  std::shared_ptr<BleWorkerHandle> take_started() { return std::move(started_); }

  // The next message sent to this worker (waiting in real time, bounded).
  std::optional<WorkerMessage> next() {
    // The wait is bounded by kPatience, so a message that never comes fails the test instead of
    // hanging it.
    auto m = inbox_.recv_until(real_clock_.now() + quelto::testing::kPatience);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // Takes the next message and requires it to be the alternative M. On a mismatch or a timeout it
  // records a failure naming the expected and actual variant indexes, then returns a default M so
  // the test can carry on. The expected index is found by building a WorkerMessage from M{}.
  template <class M>
  M expect_next() {
    auto m = next();
    if (!m || !std::holds_alternative<M>(*m)) {
      ADD_FAILURE() << "expected message #" << WorkerMessage(M{}).index() << ", got "
                    << (m ? std::to_string(m->index()) : std::string("nothing"));
      return M{};
    }
    return std::get<M>(std::move(*m));
  }
  // Whether nothing waits in the channel now.
  bool quiet() { return !inbox_.try_recv(); }
  // The worker has ended: sends to it fail.
  void end() { inbox_ = base::Receiver<WorkerMessage>(); }

  // Writes under the session's mutex, as the test's other direct record edits do, because pool
  // calls may read the same record from another thread.
  void set_record(ConnectionPhase phase, RemoteModel model = RemoteModel::rc001) {
    std::lock_guard lock(session->mutex);
    session->record.phase = phase;
    session->record.remote_model = model;
  }
  // The tests send this copy of the shared record back as the reply, so whatever set_record wrote
  // is what the pool receives.
  ConnectionSessionRecord image() const { return session->image(); }

  // The session is shared with the handle. Records written here are also what the pool reads when
  // it answers without asking the worker, as with connecting an already pooled remote.
  std::shared_ptr<ConnectionSession> session;
  std::weak_ptr<BleWorkerHandle> handle;

 private:
  base::RealClock real_clock_;
  base::Receiver<WorkerMessage> inbox_;
  // Non-null only until take_started moves it to the pool.
  std::shared_ptr<BleWorkerHandle> started_;
};

// A fixture whose pool starts every worker through start_worker: by default a new FakeWorker,
// otherwise whatever custom_start returns. The pool starts the primary worker during construction,
// which is why the first test already sees one start. Link state is reset before and after each
// test so that log lines and the multi-remote switch do not carry over.
class FakePoolTest : public ::testing::Test {
 protected:
  FakePoolTest() {
    reset_link_state_for_tests();
    // The factory lambda captures this and uses fakes_ and m_.
    pool = std::make_shared<BleConnectionPool>([this] { return start_worker(); }, world.clock);
  }
  ~FakePoolTest() override {
    // Members are destroyed in reverse order, which would drop fakes_ and m_ before pool. The pool
    // is therefore released first, then the world is settled.
    pool.reset();
    world.settle();
    reset_link_state_for_tests();
  }

  // The pool calls this, possibly from a thread a test started, so fakes_ is guarded by m_.
  // Default fakes are registered for power notifications.
  std::shared_ptr<BleWorkerHandle> start_worker() {
    std::lock_guard lock(m_);
    if (custom_start) return custom_start();
    fakes_.push_back(std::make_unique<FakeWorker>(world.clock, *world.world, true));
    return fakes_.back()->take_started();
  }
  // Worker `i` in start order, waiting for a start that a call on another thread makes.
  FakeWorker& fake(std::size_t i) {
    // The worker may be started by a call still running on another thread, so the wait uses
    // eventually. If the start never came, at() throws instead of reading past the end.
    EXPECT_TRUE(eventually([&] { return started() > i; })) << "worker " << i << " was never started";
    std::lock_guard lock(m_);
    return *fakes_.at(i);
  }
  std::size_t started() {
    std::lock_guard lock(m_);
    return fakes_.size();
  }

  // Runs `call` on another thread, answers the one request it sends to fake `worker` with
  // that worker's record, and returns the call's result.
  template <class Call>
  auto answered(std::size_t worker, Call call) {
    // The pool call runs on a helper thread, so this thread is free to act as the worker and
    // answer it.
    auto pending = quelto::testing::start_task(call, [this] { world.clock.advance(1h); });
    auto m = fake(worker).next();
    if (!m) {
      ADD_FAILURE() << "worker " << worker << " got no request";
    } else if (auto* c = std::get_if<ConnectMessage>(&*m)) {
      c->reply.send(SessionReply(fake(worker).image()));
    } else if (auto* r = std::get_if<RestoreSavedMessage>(&*m)) {
      r->reply.send(fake(worker).image());
    } else if (auto* d = std::get_if<DisconnectMessage>(&*m)) {
      d->reply.send(SessionReply(fake(worker).image()));
    } else {
      ADD_FAILURE() << "unexpected message #" << m->index();
    }
    // Blocks until the pool call returns with the answered record or an error.
    return pending.get();
  }
  // Callers name the answering fake, because in multi-remote mode each new id after the first goes
  // to its own worker.
  PlatformResult<ConnectionSnapshot> connect(std::size_t worker, const std::string& id) {
    return answered(worker, [this, id] { return pool->connect(id); });
  }
  PlatformResult<ConnectionSnapshot> disconnect_device(std::size_t worker, const std::string& id) {
    return answered(worker, [this, id] { return pool->disconnect_device(id); });
  }

  // Multi-remote mode with `ids` pooled in the given order: the first on the primary
  // session (worker 0), each further one on a new worker.
  void pool_remotes(const std::vector<std::string>& ids) {
    // Fake i answers connect i. The first id goes to the primary session and each later id to a
    // worker the pool starts on demand, so the index matches the start order.
    ASSERT_TRUE(pool->set_pool_multi_mode_for_tests(true));
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(connect(i, ids[i])) << ids[i];
  }

  // Ids in snapshot order, which the tests expect to be the byte order of the ids.
  std::vector<std::string> pooled_ids() {
    std::vector<std::string> out;
    for (const auto& d : pool->pool_snapshot().devices) out.push_back(d.id);
    return out;
  }

  // Captures the link log lines the pool writes. Tests call take() before a step when they want to
  // check only that step's lines.
  LinkLogCaptureForTests log;
  quelto::testing::ManualWorld world;
  // When set, it replaces the default fake in start_worker, and it is read under m_.
  std::function<std::shared_ptr<BleWorkerHandle>()> custom_start;
  std::shared_ptr<BleConnectionPool> pool;

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<FakeWorker>> fakes_;
};

// --- single-remote mode ----------------------------------------------------------------

TEST_F(FakePoolTest, SingleRemoteModeSendsEveryConnectToThePrimarySession) {
  // Only the primary worker exists. Two connects to different ids both go to fake 0, and the start
  // count stays at one. Afterwards the primary device is the last id, nothing is selected, the
  // pool stays disabled and no log line is written.
  EXPECT_EQ(started(), 1u);
  fake(0).set_record(ConnectionPhase::awaiting_capabilities);
  ASSERT_TRUE(connect(0, "BluetoothLE#A"));
  auto b = connect(0, "BluetoothLE#B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->phase, ConnectionPhase::awaiting_capabilities);

  EXPECT_EQ(started(), 1u);
  EXPECT_EQ(pool->primary_device(), "BluetoothLE#B");
  EXPECT_EQ(pool->selected_device(), std::nullopt);
  EXPECT_FALSE(pool->multi_remote_enabled());
  EXPECT_EQ(pool->pool_snapshot_json(), kNoPool);
  EXPECT_TRUE(log.lines().empty());
}

// The battery level is set once. For each phase, the test expects the reply to show 64 only in
// awaiting_capabilities, ready and draining, and to report power notifications as available
// because fake 0 registered for them.
TEST_F(FakePoolTest, ARecordReplyTakesThePowerFlagFromTheHandleAndShowsBatteryOnlyWhenConnected) {
  {
    std::lock_guard lock(fake(0).session->mutex);
    fake(0).session->record.battery_present = true;
    fake(0).session->record.battery_level = 64;
  }
  const std::vector<std::pair<ConnectionPhase, bool>> cases = {
      {ConnectionPhase::awaiting_capabilities, true},
      {ConnectionPhase::ready, true},
      {ConnectionPhase::draining, true},
      {ConnectionPhase::reconnecting, false},
      {ConnectionPhase::disconnected, false},
      {ConnectionPhase::idle, false},
  };
  for (const auto& [phase, shown] : cases) {
    SCOPED_TRACE(model::wire_name(phase));
    fake(0).set_record(phase);
    auto s = connect(0, "BluetoothLE#A");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->power_notifications_available);
    EXPECT_EQ(s->battery_level, shown ? std::optional<std::uint8_t>(64) : std::nullopt);
    // The connect result must equal what active_connection reports afterwards.
    EXPECT_EQ(pool->active_connection(), *s);
  }
}

TEST_F(FakePoolTest, RestoreSendsRestoreSavedToThePrimarySession) {
  // The restore is driven by hand instead of through answered(), so that the message's device id
  // can be checked and the phase changed before the reply.
  auto pending = quelto::testing::start_task([this] { return pool->restore_saved("BluetoothLE#A"); }, [this] { world.clock.advance(1h); });
  auto m = fake(0).expect_next<RestoreSavedMessage>();
  EXPECT_EQ(m.device_id, "BluetoothLE#A");
  fake(0).set_record(ConnectionPhase::reconnecting);
  m.reply.send(fake(0).image());
  auto s = pending.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(pool->primary_device(), "BluetoothLE#A");
  EXPECT_EQ(pool->pool_snapshot_json(), kNoPool);
}

TEST_F(FakePoolTest, DisconnectingADeviceInSingleRemoteModeFindsNoWorker) {
  ASSERT_TRUE(connect(0, "BluetoothLE#A"));
  // In single-remote mode, disconnect_device reaches no worker: not for the connected id, not for
  // another id and not for the empty id. quiet() confirms that fake 0 received nothing.
  for (const std::string id : {"BluetoothLE#A", "BluetoothLE#B", ""}) {
    auto r = pool->disconnect_device(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display_text(), "BLE worker is unavailable");
  }
  EXPECT_TRUE(fake(0).quiet());
}

TEST_F(FakePoolTest, DisconnectAllForgetsThePrimaryDeviceWhateverTheReply) {
  // The first disconnect_all gets an error reply, yet the primary device is cleared anyway. A
  // second call answered with an idle record then succeeds.
  ASSERT_TRUE(connect(0, "BluetoothLE#A"));
  auto pending = quelto::testing::start_task([this] { return pool->disconnect_all(); }, [this] { world.clock.advance(1h); });
  fake(0).expect_next<DisconnectMessage>().reply.send(
      SessionReply(base::fail(model::PlatformError::ble_cleanup_failed("GATT 会话关闭失败"))));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PlatformErrorKind::ble_cleanup_failed);
  EXPECT_EQ(pool->primary_device(), std::nullopt);

  fake(0).set_record(ConnectionPhase::idle);
  auto ok = answered(0, [this] { return pool->disconnect_all(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->phase, ConnectionPhase::idle);
}

// How a request can end other than with a record.
enum class Outcome { worker_gone, reply_dropped, no_reply, error_reply };

// Every case connects a new id in multi-remote mode, so case i lands on worker i: case 0 on the
// primary session, the later ones on fresh workers. The failure text comes from the pool for a
// gone worker, a dropped reply or a timeout, while an error reply comes back with the worker's own
// text.
TEST_F(FakePoolTest, RequestsFailAsTheWorkerAnswersAndWaitThirtySecondsAtMost) {
  struct Case {
    const char* name;
    Outcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"worker gone", Outcome::worker_gone, "BLE worker is unavailable"},
      {"reply dropped", Outcome::reply_dropped, "BLE worker is unavailable"},
      {"no reply", Outcome::no_reply, "BLE operation timed out"},
      {"error reply", Outcome::error_reply, "ATVV protocol failed: 当前公测版仅支持小米 RC001"},
  };
  ASSERT_TRUE(pool->set_pool_multi_mode_for_tests(true));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case on its own worker; the id sorts after the earlier ones.
    const std::string id = "BluetoothLE#" + std::to_string(i);
    if (c.outcome == Outcome::worker_gone) {
      // The first id is served by the primary session, whose worker has ended.
      fake(0).end();
    }
    auto pending = quelto::testing::start_task([this, id] { return pool->connect(id); }, [this] { world.clock.advance(1h); });
    ConnectMessage m;  // kept until the result is in, unless the case drops it
    if (c.outcome != Outcome::worker_gone) {
      m = fake(i).expect_next<ConnectMessage>();
      EXPECT_EQ(m.device_id, id);
      if (c.outcome == Outcome::no_reply) {
        // Waiting until one sleeper is on the manual clock makes sure the call has set its
        // deadline before time moves.
        ASSERT_TRUE(world.clock.wait_for_waiters(1));
        // The clock stops one nanosecond short of kPoolRequestReplyTimeout. The call must still be
        // pending, and the final nanosecond then ends it with the timeout error.
        world.clock.advance(kPoolRequestReplyTimeout - 1ns);
        // The call has looked at the new time and sleeps again: not timed out yet.
        ASSERT_TRUE(world.clock.wait_for_waiters(1));
        EXPECT_FALSE(pending.wait_for(0s));
        world.clock.advance(1ns);
      } else if (c.outcome == Outcome::error_reply) {
        m.reply.send(SessionReply(base::fail(model::PlatformError::atvv_protocol("当前公测版仅支持小米 RC001"))));
      } else {
        // Overwriting m destroys the received message along with its reply sender, so the pool
        // never gets an answer.
        m = ConnectMessage{};
      }
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display_text(), c.text);
    // The remote stays pooled and selected.
    EXPECT_EQ(pooled_ids().size(), i + 1);
    EXPECT_EQ(pool->selected_device(), id);
  }
}

TEST_F(FakePoolTest, WorkerVoiceRequestsGoToTheActiveSession) {
  fake(0).set_record(ConnectionPhase::ready, RemoteModel::rc001);
  // With only an rc001 ready on the primary, the voice request is refused with the shown message.
  auto refused = pool->set_t1_voice_active(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "ATVV protocol failed: 请先连接 T1 或 Q5 并等待语音就绪");

  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  fake(1).set_record(ConnectionPhase::ready, RemoteModel::t1);
  // Once the t1 on worker 1 is the connected and selected remote, the start goes to that worker
  // alone, marked as coming from the ui. The primary receives nothing.
  ASSERT_TRUE(pool->set_t1_voice_active(true));
  auto m = fake(1).expect_next<T1VoiceMessage>();
  EXPECT_EQ(m.action, T1VoiceAction::start);
  EXPECT_EQ(m.source, T1VoiceSource::ui);
  EXPECT_TRUE(fake(0).quiet());
}

// --- the mode switch --------------------------------------------------------------------

TEST_F(FakePoolTest, SwitchingMultiRemoteModeOnIsAlwaysRefused) {
  // The refusal is checked twice in a row, and it leaves the switch and the snapshot unchanged. It
  // holds even after the test hook has turned the mode on, where the connected remote stays
  // pooled.
  ASSERT_TRUE(connect(0, "BluetoothLE#A"));
  for (int round = 0; round < 2; ++round) {
    auto r = pool->set_multi_connection(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PlatformErrorKind::atvv_protocol);
    EXPECT_EQ(r.error().display_text(), "ATVV protocol failed: 多连接测试仅供内部版本使用");
    EXPECT_FALSE(pool->multi_remote_enabled());
    EXPECT_FALSE(multi_remote_switch());
    EXPECT_EQ(pool->pool_snapshot_json(), kNoPool);
  }
  // Also when the pool is in multi-remote mode already.
  ASSERT_TRUE(pool->set_pool_multi_mode_for_tests(true));
  EXPECT_FALSE(pool->set_multi_connection(true));
  EXPECT_EQ(pooled_ids(), Lines{"BluetoothLE#A"});
  EXPECT_TRUE(fake(0).quiet());
}

TEST_F(FakePoolTest, SwitchingOffIsRefusedWhileAVoiceSessionRuns) {
  const std::string refused = "ATVV protocol failed: 请先松开语音键再切换多连接";
  // Single-remote mode: the active (primary) session streams or drains.
  for (auto phase : {ConnectionPhase::streaming, ConnectionPhase::draining}) {
    fake(0).set_record(phase);
    auto r = pool->set_multi_connection(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display_text(), refused);
  }
  fake(0).set_record(ConnectionPhase::ready);
  EXPECT_TRUE(pool->set_multi_connection(false));
  EXPECT_FALSE(multi_remote_switch());

  // Multi-remote mode: a pooled remote that is not the active one streams.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  // Connecting an already pooled id only selects it, with no worker message, so no answer is
  // needed.
  ASSERT_TRUE(pool->connect("BluetoothLE#A"));  // the active one is ready
  // Worker 1 streams while worker 0 is the active one, and the switch is still refused.
  fake(1).set_record(ConnectionPhase::streaming);
  auto r = pool->set_multi_connection(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), refused);
  EXPECT_TRUE(pool->multi_remote_enabled());
}

TEST_F(FakePoolTest, SwitchingOffNeedsAnEmptyPool) {
  // The switch is refused while two remotes are pooled. Once B is disconnected on its own worker
  // and A on the primary, it succeeds and the snapshot goes back to kNoPool.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  EXPECT_TRUE(multi_remote_switch());
  auto r = pool->set_multi_connection(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "ATVV protocol failed: 请先断开其他遥控器，再关闭多连接测试");
  EXPECT_TRUE(pool->multi_remote_enabled());
  EXPECT_EQ(pooled_ids(), (Lines{"BluetoothLE#A", "BluetoothLE#B"}));

  ASSERT_TRUE(disconnect_device(1, "BluetoothLE#B"));
  ASSERT_TRUE(disconnect_device(0, "BluetoothLE#A"));
  ASSERT_TRUE(pool->set_multi_connection(false));
  EXPECT_FALSE(pool->multi_remote_enabled());
  EXPECT_FALSE(multi_remote_switch());
  EXPECT_EQ(pool->pool_snapshot_json(), kNoPool);
}

TEST_F(FakePoolTest, EnteringMultiRemoteModePoolsTheConnectedRemote) {
  // Turning the mode on with a remote already connected pools that remote, selects it and keeps
  // fake 0 as the active session.
  ASSERT_TRUE(connect(0, "BluetoothLE#A"));
  ASSERT_TRUE(pool->set_pool_multi_mode_for_tests(true));
  EXPECT_EQ(pooled_ids(), Lines{"BluetoothLE#A"});
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#A");
  EXPECT_EQ(pool->active_session(), fake(0).handle.lock());
  EXPECT_TRUE(multi_remote_switch());
}

// --- multi-remote mode (test switch) ----------------------------------------------------

TEST_F(FakePoolTest, TheFirstRemoteTakesThePrimarySessionAndLaterOnesGetTheirOwnWorkers) {
  // B takes the primary session because it is connected first. A gets a new worker even though it
  // sorts first.
  ASSERT_TRUE(pool->set_pool_multi_mode_for_tests(true));
  ASSERT_TRUE(connect(0, "BluetoothLE#B"));
  EXPECT_EQ(pool->primary_device(), "BluetoothLE#B");
  ASSERT_TRUE(connect(1, "BluetoothLE#A"));
  EXPECT_EQ(started(), 2u);
  // Each new connect logs one requested line, and nothing else is logged here.
  EXPECT_EQ(log.lines(),
            (Lines{"multi_remote action=connect phase=requested", "multi_remote action=connect phase=requested"}));

  // Pool order is the ids' byte order; the last connected is selected and active.
  EXPECT_EQ(pooled_ids(), (Lines{"BluetoothLE#A", "BluetoothLE#B"}));
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#A");
  EXPECT_EQ(pool->active_session(), fake(1).handle.lock());
  // The primary first, then the other pooled ones.
  EXPECT_EQ(pool->sessions(),
            (std::vector<std::shared_ptr<BleWorkerHandle>>{fake(0).handle.lock(), fake(1).handle.lock()}));
}

TEST_F(FakePoolTest, ConnectingAPooledRemoteSelectsItWithoutAskingItsWorker) {
  // The pool answers from the shared record: the phase set on fake 0 appears in the result, no
  // message is sent and nothing is logged.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  log.take();
  fake(0).set_record(ConnectionPhase::ready);
  auto s = pool->connect("BluetoothLE#A");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, ConnectionPhase::ready);
  EXPECT_TRUE(s->power_notifications_available);
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#A");
  EXPECT_TRUE(fake(0).quiet());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FakePoolTest, AFifthRemoteIsRefusedAndThePoolStaysAsItWas) {
  // With four remotes pooled, the fifth is refused before any worker starts. The start count stays
  // at four, the membership and the selection of D stay as they were, and nothing is logged.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B", "BluetoothLE#C", "BluetoothLE#D"});
  log.take();
  auto r = pool->connect("BluetoothLE#E");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PlatformErrorKind::atvv_protocol);
  EXPECT_EQ(r.error().display_text(), "ATVV protocol failed: 多连接测试最多同时连接四只遥控器");
  EXPECT_EQ(started(), 4u);
  EXPECT_EQ(pooled_ids(), (Lines{"BluetoothLE#A", "BluetoothLE#B", "BluetoothLE#C", "BluetoothLE#D"}));
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#D");
  EXPECT_TRUE(log.lines().empty());

  // A pooled one is still selected at once.
  EXPECT_TRUE(pool->connect("BluetoothLE#B"));
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#B");
}

TEST_F(FakePoolTest, DisconnectingTheSelectedRemoteSelectsTheSmallestRemainingId) {
  // C is on the primary session, A on worker 1 and B on worker 2.
  pool_remotes({"BluetoothLE#C", "BluetoothLE#A", "BluetoothLE#B"});
  ASSERT_TRUE(pool->connect("BluetoothLE#C"));  // selects the primary's remote
  log.take();

  // Disconnecting the selected C selects the smallest remaining id, A. The primary device is
  // cleared, but the primary worker is kept.
  ASSERT_TRUE(disconnect_device(0, "BluetoothLE#C"));
  EXPECT_EQ(log.lines(), Lines{"multi_remote action=disconnect phase=completed"});
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#A");
  // The primary worker stays, serving none; the next new id takes it again.
  EXPECT_EQ(pool->primary_device(), std::nullopt);
  EXPECT_FALSE(fake(0).handle.expired());
  // D reuses worker 0, so no new worker starts and the count stays at three.
  ASSERT_TRUE(connect(0, "BluetoothLE#D"));
  EXPECT_EQ(pool->primary_device(), "BluetoothLE#D");
  EXPECT_EQ(started(), 3u);

  ASSERT_TRUE(disconnect_device(1, "BluetoothLE#A"));
  ASSERT_TRUE(disconnect_device(2, "BluetoothLE#B"));
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#D");
  // After D is removed nothing is selected, and the active session falls back to the primary one.
  ASSERT_TRUE(disconnect_device(0, "BluetoothLE#D"));
  EXPECT_EQ(pool->selected_device(), std::nullopt);
  // With nothing selected the active session is the primary one.
  EXPECT_EQ(pool->active_session(), fake(0).handle.lock());
  // Workers the pool started are gone with their entries.
  EXPECT_TRUE(fake(1).handle.expired());
  EXPECT_TRUE(fake(2).handle.expired());
}

TEST_F(FakePoolTest, AFailedDisconnectKeepsTheRemotePooled) {
  // An error reply to the disconnect leaves B pooled, selected and its handle held, and no
  // completed line is logged.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  log.take();
  auto pending = quelto::testing::start_task([this] { return pool->disconnect_device("BluetoothLE#B"); }, [this] { world.clock.advance(1h); });
  fake(1).expect_next<DisconnectMessage>().reply.send(
      SessionReply(base::fail(model::PlatformError::ble_cleanup_failed("GATT 会话关闭失败"))));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PlatformErrorKind::ble_cleanup_failed);
  EXPECT_EQ(pooled_ids(), (Lines{"BluetoothLE#A", "BluetoothLE#B"}));
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#B");
  EXPECT_FALSE(fake(1).handle.expired());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FakePoolTest, DisconnectAllInMultiRemoteModeDisconnectsTheSelectedRemote) {
  // disconnect_all sends one disconnect, to the worker of the selected remote B. A stays pooled,
  // becomes selected and is still the primary device, and fake 0 receives nothing.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  fake(1).set_record(ConnectionPhase::idle);
  auto r = answered(1, [this] { return pool->disconnect_all(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(pooled_ids(), Lines{"BluetoothLE#A"});
  EXPECT_EQ(pool->selected_device(), "BluetoothLE#A");
  EXPECT_EQ(pool->primary_device(), "BluetoothLE#A");
  EXPECT_TRUE(fake(0).quiet());
}

// Decision: an entry removed under the pool's lock is released after the lock is dropped,
// so stopping its worker (which joins the thread) never holds up the pool.
TEST_F(FakePoolTest, AWorkerIsStoppedOnlyAfterThePoolLockIsDropped) {
  std::atomic<bool> pool_answered_while_stopping{false};
  std::thread probe;
  base::RealClock real;
  // Workers from this factory run a real thread that answers connect and disconnect with their
  // record. On shutdown they start a probe thread that reads the pool snapshot, then record
  // whether the probe finished within the bounded wait.
  custom_start = [&]() -> std::shared_ptr<BleWorkerHandle> {
    auto session = std::make_shared<ConnectionSession>();
    auto [sender, inbox] = base::unbounded_channel<WorkerMessage>(real);
    auto thread = base::spawn_stoppable("pool-test-worker", [this, &probe, &pool_answered_while_stopping, session,
                                                             inbox = std::move(inbox)](base::StopToken) mutable {
      // The worker loops until recv yields no message, and it returns after the shutdown step.
      for (auto m = inbox.recv(); m; m = inbox.recv()) {
        if (auto* c = std::get_if<ConnectMessage>(&*m)) c->reply.send(SessionReply(session->image()));
        if (auto* d = std::get_if<DisconnectMessage>(&*m)) d->reply.send(SessionReply(session->image()));
        if (std::holds_alternative<ShutdownMessage>(*m)) {
          // The worker's last step asks the pool something while it is being stopped.
          auto answered = std::make_shared<std::atomic<bool>>(false);
          probe = std::thread([this, answered] {
            (void)pool->pool_snapshot();
            *answered = true;
          });
          // A pool that held its lock here would never answer: the wait is bounded.
          pool_answered_while_stopping = eventually([&] { return answered->load(); });
          return;
        }
      }
    });
    EXPECT_TRUE(thread);
    // The handle has no power registration and uses the manual clock.
    return std::make_shared<BleWorkerHandle>(sender, session, std::move(*thread), nullptr, world.clock);
  };

  // Only B runs on a custom thread. A is answered by fake 0, since the primary worker was started
  // by the constructor before custom_start was set.
  ASSERT_TRUE(pool->set_pool_multi_mode_for_tests(true));
  ASSERT_TRUE(connect(0, "BluetoothLE#A"));     // the primary session
  ASSERT_TRUE(pool->connect("BluetoothLE#B"));  // a new worker with its own thread
  ASSERT_EQ(base::live_named_threads("pool-test-worker"), 1u);

  // The check below requires B's thread to be gone by the time the disconnect returns.
  ASSERT_TRUE(pool->disconnect_device("BluetoothLE#B"));
  // Stopped at the latest when the disconnect returns, and the pool answered meanwhile.
  EXPECT_EQ(base::live_named_threads("pool-test-worker"), 0u);
  EXPECT_TRUE(pool_answered_while_stopping);
  // The probe was started inside the worker and is joined here, because a std::thread still
  // joinable at destruction calls std::terminate.
  if (probe.joinable()) probe.join();
}

TEST_F(FakePoolTest, ModelConnectedNeedsAReadyStreamingOrDrainingSession) {
  // A model counts as connected only when some pooled session with that model is in ready,
  // streaming or draining.
  const std::vector<std::pair<ConnectionPhase, bool>> cases = {
      {ConnectionPhase::connecting, false}, {ConnectionPhase::awaiting_capabilities, false},
      {ConnectionPhase::ready, true},       {ConnectionPhase::streaming, true},
      {ConnectionPhase::draining, true},    {ConnectionPhase::reconnecting, false},
  };
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  // Fake 0 stays a ready g10 throughout, so g10 is always connected and rc003 never is. Only the
  // phase of fake 1's rc001 changes.
  fake(0).set_record(ConnectionPhase::ready, RemoteModel::g10);
  for (const auto& [phase, connected] : cases) {
    SCOPED_TRACE(model::wire_name(phase));
    fake(1).set_record(phase, RemoteModel::rc001);
    EXPECT_EQ(pool->model_connected(RemoteModel::rc001), connected);
    EXPECT_FALSE(pool->model_connected(RemoteModel::rc003));
    EXPECT_TRUE(pool->model_connected(RemoteModel::g10));
  }
}

// --- snapshots ----------------------------------------------------------------------------

TEST_F(FakePoolTest, ThePoolSnapshotKeepsItsMembersInOrder) {
  EXPECT_EQ(pool->pool_snapshot_json(), kNoPool);
  pool_remotes({"BluetoothLE#A"});
  {
    std::lock_guard lock(fake(0).session->mutex);
    auto& r = fake(0).session->record;
    r.phase = ConnectionPhase::ready;
    r.remote_model = RemoteModel::rc001;
    r.remote_name = "Xiaomi Bluetooth Remote 2";
    r.capabilities = model::AtvvCapabilities{
        .version = 0x0100, .codecs = 3, .interaction = 3, .frame_size = 134, .selected_codec = 1, .sample_rate = 16000};
    r.battery_present = true;
    r.battery_level = 87;
    r.connection_generation = 1;
    r.decoded_samples = 320;
    r.generation = 2;
  }
  // Snapshot keys come in a fixed order. The version 0x0100 appears as 256, and the fields left
  // unset keep their defaults: voiceState idle, reconnectAttempt 0 and lastError null.
  EXPECT_EQ(pool->pool_snapshot_json(),
            R"({"enabled":true,"devices":[{"id":"BluetoothLE#A","connection":{"phase":"ready","batteryLevel":87,)"
            R"("remoteName":"Xiaomi Bluetooth Remote 2","remoteModel":"rc001","capabilities":{"version":256,)"
            R"("codecs":3,"interaction":3,"frameSize":134,"selectedCodec":1,"sampleRate":16000},"voiceState":"idle",)"
            R"("decodedSamples":320,"generation":2,"connectionGeneration":1,"reconnectAttempt":0,)"
            R"("powerNotificationsAvailable":true,"lastError":null}}]})");

  // A text that cannot be written makes the whole snapshot null.
  {
    std::lock_guard lock(fake(0).session->mutex);
    fake(0).session->record.remote_name = std::string("\xff\xfe");
  }
  EXPECT_EQ(pool->pool_snapshot_json(), "null");
}

// --- wake, shutdown, exit -------------------------------------------------------------------

TEST_F(FakePoolTest, WakeReachesEverySessionWithoutWaitingAndSkipsEndedOnes) {
  // Before any remote is pooled, the wake goes to the primary session alone.
  pool->wake_all();
  fake(0).expect_next<WakeReconnectMessage>();

  pool_remotes({"BluetoothLE#C", "BluetoothLE#A", "BluetoothLE#B"});
  // The order of the broadcast: the primary (serving C) first, then A and B.
  EXPECT_EQ(pool->sessions(), (std::vector<std::shared_ptr<BleWorkerHandle>>{
                                  fake(0).handle.lock(), fake(1).handle.lock(), fake(2).handle.lock()}));
  // The ended worker is skipped without stopping the broadcast, and each live worker gets exactly
  // one wake. The sends happen before anything reads them, so wake_all does not wait for replies.
  fake(1).end();
  pool->wake_all();
  fake(0).expect_next<WakeReconnectMessage>();
  fake(2).expect_next<WakeReconnectMessage>();
  EXPECT_TRUE(fake(0).quiet());
  EXPECT_TRUE(fake(2).quiet());
}

TEST_F(FakePoolTest, ShutdownSharesOneDeadlineAmongTheSessionsInOrder) {
  // The 5 s budget is shared. The primary acknowledges after 2 s and passes, the second gets the
  // remaining 3 s and times out, and the third gets 0 ms and fails at once because its worker has
  // ended. The returned error is the kind of the last failure.
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B", "BluetoothLE#C"});
  log.take();
  fake(2).end();  // the last session's worker has ended already

  auto pending = quelto::testing::start_task([this] { return pool->shutdown(5s); }, [this] { world.clock.advance(1h); });
  // The primary session acknowledges after 2 s ...
  auto first = fake(0).expect_next<ShutdownMessage>();
  // The shutdown asked for here carries an acknowledgement sender, unlike the one sent at exit
  // release.
  ASSERT_TRUE(first.ack);
  // The clock moves only after the pool is waiting on it, so the 2 s counts against this session's
  // wait.
  ASSERT_TRUE(world.clock.wait_for_waiters(1));
  world.clock.advance(2s);
  first.ack->send(ShutdownAck{});
  // ... the second never does and gets only the 3 s left ...
  auto second = fake(1).expect_next<ShutdownMessage>();
  ASSERT_TRUE(world.clock.wait_for_waiters(1));
  world.clock.advance(3s);
  // ... and the third gets nothing.
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PlatformErrorKind::ble_worker_unavailable);  // the last failure

  Lines lines;
  for (const auto& l : log.lines()) lines.push_back(l);
  EXPECT_EQ(lines, (Lines{
                       "app_exit ble_session_shutdown phase=requested timeout_ms=5000",
                       "app_exit ble_session_shutdown phase=completed terminal_result=passed error_code=none "
                       "elapsed_ms=2000",
                       "app_exit ble_session_shutdown phase=requested timeout_ms=3000",
                       "app_exit ble_session_shutdown phase=completed terminal_result=failed "
                       "error_code=shutdown_timeout elapsed_ms=3000",
                       "app_exit ble_session_shutdown phase=requested timeout_ms=0",
                       "app_exit ble_session_shutdown phase=completed terminal_result=failed "
                       "error_code=worker_unavailable elapsed_ms=0",
                   }));
}

TEST_F(FakePoolTest, ExitReleaseStopsEveryWorkerAndLeavesNothingToAsk) {
  pool_remotes({"BluetoothLE#A", "BluetoothLE#B"});
  // Both fakes registered for power notifications, and release_at_exit removes both registrations.
  EXPECT_EQ(world.sim().power_registrations(), 2u);
  pool->release_at_exit();
  EXPECT_EQ(world.sim().power_registrations(), 0u);
  for (std::size_t i : {0u, 1u}) {
    // Each worker is told to shut down with no acknowledgement asked, and its handle then reports
    // no power notifications.
    auto stop = fake(i).expect_next<ShutdownMessage>();
    EXPECT_FALSE(stop.ack);
    EXPECT_FALSE(fake(i).handle.lock()->power_notifications_available());
  }
  // The wake callback may still hold the pool: its broadcast finds only ended workers.
  fake(0).end();
  fake(1).end();
  pool->wake_all();
  auto r = pool->disconnect_device("BluetoothLE#A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "BLE worker is unavailable");
}

// ---------------------------------------------------------------------------------------
// Real workers on the simulated world.

class SimPoolTest : public ::testing::Test {
 protected:
  // The pool runs real workers on the rc001 scenario world. The radio cycle always succeeds, a
  // fake audio worker is used, and the voice-usage, input and hotkey hooks are left null.
  SimPoolTest() : world(test_support::kRc001Scenario) {
    reset_link_state_for_tests();
    reset_remote_voice_flags_for_tests();
    BleWorkerEnv env;
    env.world = world.world.get();
    env.clock = &world.clock;
    env.radio_cycle = [] { return base::Expected<void, std::string>(); };
    pool = create_connection_pool(
        PoolStart{.audio = audio, .voice_usage = nullptr, .send_input = nullptr, .voice_hold_hotkey = nullptr}, env);
  }
  ~SimPoolTest() override {
    // The simulated devices are released and the pool is dropped first. The test then waits until
    // the battery thread is gone before settling the world and resetting the shared flags.
    world.sim().release_all();
    pool.reset();
    EXPECT_TRUE(base::wait_for_live_named_threads("quelto-battery", 0));
    world.settle();
    reset_link_state_for_tests();
    reset_remote_voice_flags_for_tests();
  }

  std::string device_id() { return *world.sim().device_id("rc1"); }
  // Settles the world first so that pending simulated work runs, then polls the active
  // connection's phase in real time. On failure it reports the phase that was reached instead.
  bool wait_phase(ConnectionPhase p) {
    world.settle();
    const bool reached = eventually([&] { return pool->active_connection().phase == p; });
    if (!reached) ADD_FAILURE() << "phase " << model::wire_name(pool->active_connection().phase);
    return reached;
  }
  // Only the captured log lines that start with the given prefix.
  Lines lines(std::string_view prefix) { return test_support::lines_starting(log.lines(), prefix); }

  LinkLogCaptureForTests log;
  quelto::testing::ManualWorld world;
  std::shared_ptr<test_support::FakeAudioWorker> audio = std::make_shared<test_support::FakeAudioWorker>();
  std::shared_ptr<BleConnectionPool> pool;
};

TEST_F(SimPoolTest, ConnectReachesReadyThroughThePrimaryWorker) {
  // The primary worker thread exists from construction. The connect result already carries the
  // model, name and power flag at awaiting_capabilities, and ready follows by itself.
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), 1u);
  auto s = pool->connect(device_id());
  ASSERT_TRUE(s) << s.error().display_text();
  EXPECT_EQ(s->phase, ConnectionPhase::awaiting_capabilities);
  EXPECT_EQ(s->remote_model, RemoteModel::rc001);
  EXPECT_EQ(s->remote_name, "Xiaomi Bluetooth Remote 2");
  EXPECT_TRUE(s->power_notifications_available);

  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  EXPECT_TRUE(pool->active_connection().capabilities);
  EXPECT_TRUE(pool->model_connected(RemoteModel::rc001));
  EXPECT_FALSE(pool->model_connected(RemoteModel::rc003));
  EXPECT_EQ(pool->pool_snapshot_json(), kNoPool);

  // disconnect_all returns idle, clears the primary device and model_connected, and leaves nothing
  // open in the simulated world.
  auto off = pool->disconnect_all();
  ASSERT_TRUE(off) << off.error().display_text();
  EXPECT_EQ(off->phase, ConnectionPhase::idle);
  EXPECT_EQ(pool->primary_device(), std::nullopt);
  EXPECT_FALSE(pool->model_connected(RemoteModel::rc001));
  test_support::expect_nothing_open(world.sim());
}

TEST_F(SimPoolTest, TheSavedRemoteIsRestoredAndReconnectsByItself) {
  // A restore reports reconnecting with the status text shown and sets the primary device at once.
  // The remote then reaches ready with no further call.
  auto s = pool->restore_saved(device_id());
  ASSERT_TRUE(s) << s.error().display_text();
  EXPECT_EQ(s->phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(s->last_error, "正在恢复上次选择的小米语音遥控器");
  EXPECT_EQ(pool->primary_device(), device_id());
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(pool->active_connection().remote_model, RemoteModel::rc001);
}

TEST_F(SimPoolTest, TheWakeBroadcastCutsAWaitingReconnectShort) {
  // With the remote out of range, the restored session schedules a reconnect and waits. No wake
  // line is logged until wake_all.
  ASSERT_TRUE(world.sim().set_in_range("rc1", false));
  ASSERT_TRUE(pool->restore_saved(device_id()));
  ASSERT_TRUE(eventually([&] { return !lines("ble_reconnect phase=scheduled").empty(); }));
  EXPECT_TRUE(lines("wake_reconnect").empty());

  pool->wake_all();
  ASSERT_TRUE(eventually([&] { return !lines("wake_reconnect").empty(); }));
  EXPECT_EQ(lines("wake_reconnect"), Lines{"wake_reconnect triggered=hidi backoff_reset=true"});
}

TEST_F(SimPoolTest, ShutdownEndsALiveSessionWithinTheBudget) {
  ASSERT_TRUE(pool->connect(device_id()));
  ASSERT_TRUE(wait_phase(ConnectionPhase::ready));
  // kBleShutdownBudget shows in the log as a 5000 ms timeout. Elapsed times are replaced with N
  // because real time varies.
  ASSERT_TRUE(pool->shutdown(kBleShutdownBudget));
  Lines shutdown;
  for (const auto& l : lines("app_exit")) shutdown.push_back(without_elapsed(l));
  EXPECT_EQ(shutdown, (Lines{"app_exit ble_session_shutdown phase=requested timeout_ms=5000",
                             "app_exit ble_session_shutdown phase=completed terminal_result=passed error_code=none "
                             "elapsed_ms=N"}));
  test_support::expect_nothing_open(world.sim());

  // The exit release then finds the worker ended and joins it.
  pool->release_at_exit();
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), 0u);
  EXPECT_EQ(world.sim().power_registrations(), 0u);
}

}  // namespace
}  // namespace quelto::windows
