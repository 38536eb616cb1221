// The calling side of the audio worker: reply limits, an ended worker, audio back-pressure,
// the thread that cannot start, and the worker's error texts and log codes.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "quelto-windows/audio/wasapi_error.h"
#include "quelto-windows/audio/wasapi_worker.h"
#include "quelto-windows/tests/wasapi_test_support.h"
#include "winport/sim/scenario.h"
#include "winport/sim/sim_world.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using model::AudioPhase;
using model::AudioSnapshot;
using model::PlatformError;
using model::PlatformErrorKind;
using namespace std::chrono_literals;

// A handle on a channel the test serves itself (or never serves).
struct TestHandle {
  // The worker gets a sender into a channel that only the test reads, and no thread serves it, so
  // each request waits in `requests` until the test receives it or drops the receiver. The channel
  // holds kWasapiRequestCapacity requests, the number fill_channel uses up.
  TestHandle() {
    auto ch = base::channel<WasapiRequest>(clock, kWasapiRequestCapacity);
    worker = std::make_unique<WasapiWorker>(std::move(ch.sender), shared, std::nullopt, clock, lines.sink());
    requests = std::move(ch.receiver);
  }

  // Writes the snapshot under the shared mutex, which is the state that wasapi_stream_failed and
  // wasapi_push_pcm read. Tests can then set a phase and an error text without a worker thread.
  void set_phase(AudioPhase phase, std::optional<std::string> last_error = std::nullopt) {
    std::lock_guard g(shared->m);
    shared->snapshot.phase = phase;
    shared->snapshot.last_error = std::move(last_error);
  }

  // Pushes exactly one channel's worth of generation-7 packets. Since nobody reads the channel,
  // every push must succeed at once, and the next push finds the channel full.
  void fill_channel() {
    for (std::size_t i = 0; i < kWasapiRequestCapacity; ++i) {
      ASSERT_TRUE(worker->wasapi_push_pcm({1, 2, 3}, 7));
    }
  }

  // The clock and log sink are handed to the worker's constructor and are declared before it, so
  // they are built first and destroyed after it.
  base::ManualClock clock;
  test_support::LogLines lines;
  std::shared_ptr<AudioShared> shared = std::make_shared<AudioShared>();
  std::unique_ptr<WasapiWorker> worker;
  // Declared last, so it goes first: the handle's shutdown request then finds no worker.
  base::Receiver<WasapiRequest> requests;
};

using Call = std::function<PlatformErrorKind(AudioWorker&)>;

// Reduces a result to one kind. A success maps to `message`, which the tests also use as the
// starting value, so success can be told apart from any worker error kind.
template <class T>
PlatformErrorKind error_kind(const AudioResult<T>& r) {
  return r ? PlatformErrorKind::message : r.error().kind();
}

// One row per request the handle can send: `limit` is how long the caller waits for a reply on the
// clock, and `call` reduces the reply to a kind.
struct RequestCase {
  const char* name;
  base::Clock::Duration limit;
  std::size_t request_index;  // the alternative of WasapiRequest it sends
  Call call;
};

// finish waits 3 s while the other requests wait 10 s; no row uses alternative 4.
std::vector<RequestCase> request_cases() {
  return {
      {"list", 10s, 0, [](AudioWorker& w) { return error_kind(w.wasapi_list_output_endpoints()); }},
      {"select", 10s, 1, [](AudioWorker& w) { return error_kind(w.wasapi_select_output_endpoint("id")); }},
      {"restore", 10s, 2, [](AudioWorker& w) { return error_kind(w.wasapi_restore_output_endpoint("id", "n")); }},
      {"begin", 10s, 3, [](AudioWorker& w) { return error_kind(w.wasapi_begin_session(4)); }},
      {"finish", 3s, 5, [](AudioWorker& w) { return error_kind(w.wasapi_finish_session(4)); }},
      {"interrupt", 10s, 6, [](AudioWorker& w) { return error_kind(w.wasapi_interrupt_session()); }},
  };
}

// Each row gets a fresh handle with an unserved channel, so no reply ever comes and only the clock
// can end the caller's wait.
TEST(WasapiRequestTest, SilentWorkerTimesOutAtEachRequestsLimit) {
  for (const auto& c : request_cases()) {
    SCOPED_TRACE(c.name);
    TestHandle h;
    PlatformErrorKind kind = PlatformErrorKind::message;
    base::Clock::Duration waited{};
    quelto::testing::JoiningThread caller(
        [&] {
          const auto t0 = h.clock.now();
          kind = c.call(*h.worker);
          waited = h.clock.now() - t0;
        },
        [&] { h.clock.advance(1h); });
    // Time moves only after the caller sleeps on the clock with its deadline set. Time advanced
    // before the deadline was taken would not count toward it, and `waited` would come out wrong.
    ASSERT_TRUE(h.clock.wait_for_waiters(1));
    // Just short of the limit the caller still waits; the last millisecond ends it.
    h.clock.advance(c.limit - 1ms);
    h.clock.advance(1ms);
    EXPECT_TRUE(caller.join());
    EXPECT_EQ(kind, PlatformErrorKind::wasapi_timeout);
    EXPECT_EQ(waited, c.limit);
    // The request is still in the channel, which shows it was sent before the wait began. Its
    // variant index tells which request the call built.
    auto sent = h.requests.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->index(), c.request_index);
  }
}

TEST(WasapiRequestTest, EndedWorkerAnswersUnavailableAtOnce) {
  TestHandle h;
  // Dropping the receiver closes the channel. Every call then fails at once without any clock
  // advance, the push included, and nothing is logged.
  h.requests = {};  // the worker's thread has ended
  for (const auto& c : request_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*h.worker), PlatformErrorKind::wasapi_worker_unavailable);
  }
  auto pushed = h.worker->wasapi_push_pcm({1, 2}, 1);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display_text(), "WASAPI audio worker is unavailable");
  h.worker->stop_wasapi_worker();  // nothing to stop, returns at once
  EXPECT_TRUE(h.lines.all().empty());
}

TEST(WasapiRequestTest, AnswerPassesUnchangedAndAnUnansweredRequestIsUnavailable) {
  TestHandle h;
  // Starts as a failure, so a success afterward can only come from the test's reply.
  AudioResult<AudioSnapshot> answered = base::fail(PlatformError());
  quelto::testing::JoiningThread caller([&] { answered = h.worker->wasapi_select_output_endpoint("speakers"); },
                                       [&] { h.clock.advance(1h); });
  auto request = h.requests.recv();
  ASSERT_TRUE(request);
  auto& select = std::get<SelectEndpointRequest>(*request);
  EXPECT_EQ(select.endpoint_id, "speakers");
  AudioSnapshot s;
  s.phase = AudioPhase::ready;
  s.selected_endpoint_id = "speakers";
  // try_send on the reply sender taken from the request is what wakes the caller. The value must
  // reach the caller equal to `s`.
  ASSERT_EQ(select.reply.try_send(AudioResult<AudioSnapshot>(s)), base::SendStatus::ok);
  ASSERT_TRUE(caller.join());
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, s);

  // Starts as a success, so a failure afterward can only come from the dropped reply.
  AudioResult<AudioSnapshot> dropped = s;
  quelto::testing::JoiningThread second([&] { dropped = h.worker->wasapi_begin_session(9); },
                                       [&] { h.clock.advance(1h); });
  request = h.requests.recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<BeginSessionRequest>(*request).generation, 9u);
  request = h.requests.try_recv();  // the request, with its reply sender, is dropped unanswered
  // The join ends without any clock advance, so the caller's failure comes from the dropped reply
  // sender, not from its 10 s limit.
  ASSERT_TRUE(second.join());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), PlatformErrorKind::wasapi_worker_unavailable);
}

// The channel is full when the push starts. Taking one request makes room, and the push completes
// after the clock moves; the 30 ms advanced shows up as elapsed_ms=30 in the single recovery line.
TEST(WasapiRequestTest, PushWaitsForRoomAndLogsTheRecovery) {
  TestHandle h;
  h.fill_channel();
  // Filling the channel logs nothing, because each of those pushes found room.
  EXPECT_TRUE(h.lines.all().empty());

  AudioResult<void> pushed = base::fail(PlatformError());
  quelto::testing::JoiningThread pusher([&] { pushed = h.worker->wasapi_push_pcm({10, -20, 30}, 7); },
                                       [&] { h.clock.advance(1h); });
  ASSERT_TRUE(h.clock.wait_for_waiters(1));  // tried once, found the channel full, sleeps
  ASSERT_TRUE(h.requests.try_recv());        // the worker takes one request
  h.clock.advance(30ms);
  EXPECT_TRUE(pusher.join());
  EXPECT_TRUE(pushed);
  EXPECT_EQ(h.lines.all(), std::vector<std::string>{
                               "audio_enqueue generation=7 result=passed reason=backpressure_recovered elapsed_ms=30"});

  // The message arrives whole, behind the ones queued before it.
  for (std::size_t i = 1; i < kWasapiRequestCapacity; ++i) ASSERT_TRUE(h.requests.try_recv());
  // The earlier receive plus this loop took capacity requests, so the one left is the waiting
  // push, with its samples and generation intact.
  auto last = h.requests.try_recv();
  ASSERT_TRUE(last);
  const auto& push = std::get<PushPcmRequest>(*last);
  EXPECT_EQ(push.generation, 7u);
  EXPECT_EQ(push.samples, (std::vector<std::int16_t>{10, -20, 30}));
}

// The push waits on a full channel that nobody drains. 9995 ms passes silently, and the final 5 ms
// makes 10000 ms, which ends the push with wasapi_timeout and one failure line.
TEST(WasapiRequestTest, PushGivesUpAfterTenSecondsOfFullChannel) {
  TestHandle h;
  h.fill_channel();
  AudioResult<void> pushed;
  quelto::testing::JoiningThread pusher([&] { pushed = h.worker->wasapi_push_pcm({1}, 12); },
                                       [&] { h.clock.advance(1h); });
  ASSERT_TRUE(h.clock.wait_for_waiters(1));
  h.clock.advance(9995ms);
  EXPECT_TRUE(h.lines.all().empty());
  h.clock.advance(5ms);
  ASSERT_TRUE(pusher.join());
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), PlatformErrorKind::wasapi_timeout);
  EXPECT_EQ(h.lines.all(), std::vector<std::string>{"audio_enqueue generation=12 result=failed reason=worker_timeout"});
}

// With the channel full and the phase failed, the push fails at once with wasapi_failed, without
// waiting on the clock and without logging. The display text puts "WASAPI failed: " before
// last_error, or before a default text when there is none. The second case shows the prefix is
// added even when last_error already starts with it.
TEST(WasapiRequestTest, PushIntoAFullChannelStopsWhenTheStreamHasFailed) {
  struct Case {
    std::optional<std::string> last_error;
    std::string display;
  };
  for (const auto& c :
       {Case{std::nullopt, "WASAPI failed: WASAPI 音频流失败"},
        Case{"WASAPI failed: 写入 WASAPI 音频失败：Windows returned an error: 0x88890004",
             "WASAPI failed: WASAPI failed: 写入 WASAPI 音频失败：Windows returned an error: 0x88890004"}}) {
    TestHandle h;
    h.fill_channel();
    h.set_phase(AudioPhase::failed, c.last_error);
    auto pushed = h.worker->wasapi_push_pcm({1}, 3);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), PlatformErrorKind::wasapi_failed);
    EXPECT_EQ(pushed.error().display_text(), c.display);
    EXPECT_TRUE(h.lines.all().empty());
  }
}

// Only the failed phase yields a text; any other phase gives nullopt even when last_error holds a
// stale message. A failed phase without last_error gives the default text.
TEST(WasapiRequestTest, StreamFailedReportsOnlyTheFailedPhase) {
  TestHandle h;
  for (AudioPhase p : {AudioPhase::unconfigured, AudioPhase::ready, AudioPhase::streaming, AudioPhase::draining,
                       AudioPhase::unsupported}) {
    h.set_phase(p, "stale text");
    EXPECT_EQ(h.worker->wasapi_stream_failed(), std::nullopt) << model::wire_name(p);
  }
  h.set_phase(AudioPhase::failed);
  EXPECT_EQ(h.worker->wasapi_stream_failed(), "WASAPI 音频流失败");
  h.set_phase(AudioPhase::failed, "原语音设备暂不可用");
  EXPECT_EQ(h.worker->wasapi_stream_failed(), "原语音设备暂不可用");
}

// The spawn of the thread named kWasapiThreadName fails while the guard is alive, so only this
// start is affected. The worker reports the failure as a failed phase whose last_error ends in the
// EAGAIN message, answers every request with worker_unavailable, and logs nothing.
TEST(WasapiRequestTest, ThreadThatCannotStartIsReportedThroughThePhase) {
  base::ManualClock clock;
  auto scenario = winport::default_scenario();
  winport::WorldOptions world_options;
  world_options.clock = &clock;
  winport::SimWorld world(scenario, world_options);
  test_support::LogLines lines;

  std::shared_ptr<AudioWorker> worker;
  {
    base::ThreadSpawnFailureForTests no_thread(kWasapiThreadName);
    worker = start_wasapi_worker({&clock, &world, lines.sink()});
  }
  AudioSnapshot expected;
  expected.phase = AudioPhase::failed;
  expected.last_error = "无法启动 WASAPI 工作线程：" + base::os_error_message(base::os_error_from_errno(EAGAIN));
  EXPECT_EQ(worker->snapshot(), expected);
  EXPECT_EQ(worker->wasapi_stream_failed(), expected.last_error);
  for (const auto& c : request_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*worker), PlatformErrorKind::wasapi_worker_unavailable);
  }
  EXPECT_TRUE(lines.all().empty());
  // Releasing the handle must return even though no thread was ever started.
  worker.reset();  // no thread to join
}

// Each error maps to the code written into log lines; both errors in the table that don't come
// from the worker map to platform_failure.
TEST(WasapiErrorTest, LogCodesOfTheWorkersErrors) {
  struct Case {
    PlatformError error;
    std::string_view code;
  };
  const Case cases[] = {
      {PlatformError::wasapi_worker_unavailable(), "worker_unavailable"},
      {PlatformError::wasapi_timeout(), "operation_timed_out"},
      {PlatformError::no_output_endpoint(), "endpoint_not_selected"},
      {PlatformError::wasapi_busy(), "audio_busy"},
      {PlatformError::wasapi_foreign_session(), "session_mismatch"},
      {PlatformError::wasapi_interrupted(), "session_interrupted"},
      {PlatformError::pcm_queue_full(), "queue_overflow"},
      {PlatformError::wasapi_failed("x"), "wasapi_failure"},
      {PlatformError::windows_api("x"), "platform_failure"},
      {PlatformError::ble_timeout(), "platform_failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(wasapi_log_error_code(c.error), c.code) << c.error.display_text();
}

// The step text is followed by a fixed suffix and the Windows text, then the code in hex between
// parentheses. When the system text is empty, only the hex code appears.
TEST(WasapiErrorTest, StepFailureTexts) {
  EXPECT_EQ(
      wasapi_step_failure("写入 WASAPI 音频",
                          winport::WinError{winport::kEDeviceNotConnected, "The device is not connected."})
          .display_text(),
      "WASAPI failed: 写入 WASAPI 音频失败：Windows returned an error: The device is not connected. (0x8007048F)");
  // A code without a system text follows the colon alone.
  EXPECT_EQ(
      wasapi_step_failure("启动 WASAPI 音频流", winport::WinError{winport::hresult(0x88890004), ""}).display_text(),
      "WASAPI failed: 启动 WASAPI 音频流失败：Windows returned an error: 0x88890004");
}

}  // namespace
}  // namespace quelto::windows
