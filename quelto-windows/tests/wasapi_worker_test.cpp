// The audio worker on the simulated endpoints, with time moved on only while the worker
// sleeps between two pump rounds.

#include "quelto-windows/audio/wasapi_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quelto-windows/tests/wasapi_test_support.h"
#include "winport/audio.h"
#include "winport/sim/audio_sim.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using model::AudioPhase;
using model::AudioSnapshot;
using model::PlatformErrorKind;
using namespace std::chrono_literals;
using quelto::testing::eventually;
using test_support::kCableId;
using test_support::kCableName;
using test_support::kSpeakersId;

// A recognisable signal with negative values, different in every sample of a second.
std::vector<std::int16_t> pcm(std::size_t n, int seed = 1) {
  // Each sample is (i*7919 + seed*104729) mod 65536, shifted into the int16 range. For i=0 and
  // seed=1 that is 104729 mod 65536 = 39193, minus 32768 = 6425.
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((i * 7919 + seed * 104729) % 65536 - 32768);
  return out;
}

// Each test gets its own SimWorker, whose constructor starts a worker on the two-render-endpoint
// world. The fixture reaches `worker`, `lines` and `sim` directly.
class WasapiWorkerTest : public ::testing::Test, protected test_support::SimWorker {};

// A fresh worker reports the default snapshot. Releasing the handle makes it log stopping and
// completed after its start and ready lines.
TEST_F(WasapiWorkerTest, StartsInTheApartmentAndStopsOnRelease) {
  EXPECT_EQ(worker->snapshot(), AudioSnapshot{});
  worker.reset();
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "audio_worker phase=started backend=wasapi direction=render sample_rate=16000 channels=1 "
                             "sample_format=s16",
                             "audio_worker phase=ready result=passed com_apartment=mta",
                             "audio_worker phase=stopping reason=app_shutdown",
                             "audio_worker phase=completed terminal_result=passed",
                         }));
}

// The first worker is stopped and its lines are discarded, so only the restarted worker's lines
// remain. The apartment failure is set on the world before start. The failed phase is set from the
// worker's thread, so the test polls for it. Afterward requests get worker_unavailable, and no
// ready line is logged.
TEST_F(WasapiWorkerTest, ApartmentFailureEndsTheWorker) {
  worker.reset();
  lines.take();
  sim->fail("CoInitializeEx", winport::kENotEnoughMemory);
  start();
  ASSERT_TRUE(eventually([&] { return worker->snapshot().phase == AudioPhase::failed; }));
  AudioSnapshot expected;
  expected.phase = AudioPhase::failed;
  expected.last_error =
      "WASAPI COM 初始化失败：Not enough memory resources are available to process this command. (0x80070008)";
  EXPECT_EQ(worker->snapshot(), expected);
  auto listed = worker->wasapi_list_output_endpoints();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), PlatformErrorKind::wasapi_worker_unavailable);
  worker.reset();
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "audio_worker phase=started backend=wasapi direction=render sample_rate=16000 channels=1 "
                             "sample_format=s16",
                             "audio_worker phase=completed terminal_result=failed error_domain=com "
                             "error_code=initialize_mta_failed reason=wasapi_apartment_unavailable retryable=false",
                         }));
}

// A full press: select the cable, begin generation 7, push one second of audio, and drain. After
// the finish the snapshot equals the selected one with phase ready, submitted 16000, queued 0 and
// generation 7.
TEST_F(WasapiWorkerTest, VoiceSessionPlaysThePushedPcmSampleForSample) {
  const AudioSnapshot selected = select();
  EXPECT_EQ(selected.phase, AudioPhase::ready);
  EXPECT_EQ(selected.selected_endpoint_id, kCableId);
  EXPECT_EQ(selected.selected_endpoint_name, kCableName);
  lines.take();

  const AudioSnapshot begun = begin(7);
  EXPECT_EQ(begun.phase, AudioPhase::streaming);
  EXPECT_EQ(begun.generation, 7u);

  // 16000 samples is one second at the 16000 sample rate the start line logs.
  const std::vector<std::int16_t> voice = pcm(16000);
  push(voice, 7);
  auto finished = finish_by_draining(7);
  ASSERT_TRUE(finished) << finished.error().display_text();
  AudioSnapshot expected = selected;
  expected.submitted_samples = 16000;
  expected.generation = 7;
  EXPECT_EQ(*finished, expected);
  EXPECT_EQ(worker->snapshot(), expected);

  // Every sample reached the endpoint, in order, with no silence in between.
  EXPECT_EQ(audio().recording(kCableId), voice);
  EXPECT_EQ(audio().underruns(kCableId), 0u);
  EXPECT_EQ(audio().observe(kCableId)->started_streams, 0u);  // stopped after the drain

  // At the finish request 320 samples had gone out in the first write and 16000 - 320 = 15680 were
  // still queued.
  EXPECT_EQ(lines.all(),
            (std::vector<std::string>{
                "audio_session generation=7 action=begin phase=requested",
                "endpoint_unmute checkpoint=begin_session result=already_ok was_muted=false is_muted=false "
                "level=1.000 elapsed_ms=0",
                "session_unmute checkpoint=begin_session result=already_ok sessions=1 muted_before=0 muted_after=0 "
                "min_level=1.000 elapsed_ms=0",
                "audio_session generation=7 action=begin phase=completed terminal_result=passed queued_samples=0 "
                "elapsed_ms=0",
                "audio_stream phase=started result=passed endpoint_kind=virtual_cable prebuffer_samples=480 "
                "first_write_frames=320",
                "session_unmute checkpoint=after_start result=already_ok sessions=1 muted_before=0 muted_after=0 "
                "min_level=1.000 elapsed_ms=0",
                "audio_session generation=7 action=finish phase=requested queued_samples=15680 "
                "submitted_samples=320",
                "audio_session generation=7 action=finish phase=completed terminal_result=passed "
                "submitted_samples=16000 queued_samples=0",
            }));

  // The next press plays into the same stream from a clean state.
  EXPECT_EQ(begin(8).submitted_samples, 0u);
  push(pcm(960, 2), 8);
  ASSERT_TRUE(finish_by_draining(8));
  std::vector<std::int16_t> both = voice;
  const auto second = pcm(960, 2);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(audio().recording(kCableId), both);
  EXPECT_EQ(audio().underruns(kCableId), 0u);
}

// 240 queued is below the 480-sample prebuffer, so no stream starts. At 480 the first write takes
// 320 and 160 stay queued.
TEST_F(WasapiWorkerTest, FirstWriteWaitsForThePrebufferOrTheFinish) {
  select(kSpeakersId);
  begin(3);
  push(pcm(240), 3);
  EXPECT_EQ(audio().observe(kSpeakersId)->started_streams, 0u);
  EXPECT_TRUE(audio().recording(kSpeakersId).empty());
  EXPECT_EQ(worker->snapshot().queued_samples, 240u);

  push(pcm(240, 2), 3);  // 480 queued: the first write fills the endpoint's buffer
  // The worker writes right after taking the packet; its snapshot counts the write last.
  ASSERT_TRUE(eventually([&] { return worker->snapshot().submitted_samples == 320u; }));
  EXPECT_EQ(audio().observe(kSpeakersId)->started_streams, 1u);
  EXPECT_EQ(audio().recording(kSpeakersId).size(), 320u);
  EXPECT_TRUE(
      lines.has("audio_stream phase=started result=passed endpoint_kind=other prebuffer_samples=480 "
                "first_write_frames=320"));
  // Interrupting drops the 160 still queued, so they never reach the endpoint.
  ASSERT_TRUE(worker->wasapi_interrupt_session());

  // A finish with fewer samples queued writes them at once.
  lines.take();
  begin(4);
  push(pcm(100, 3), 4);
  // 100 samples, below the prebuffer, stay queued until the finish writes them as the first write.
  EXPECT_EQ(audio().observe(kSpeakersId)->started_streams, 0u);
  auto finished = finish_by_draining(4);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->phase, AudioPhase::ready);
  EXPECT_EQ(finished->submitted_samples, 100u);
  EXPECT_TRUE(
      lines.has("audio_stream phase=started result=passed endpoint_kind=other prebuffer_samples=480 "
                "first_write_frames=100"));
  const auto recorded = audio().recording(kSpeakersId);
  // 320 from the first session plus 100 from the second; the 160 dropped by the interrupt are
  // absent.
  ASSERT_EQ(recorded.size(), 420u);
  EXPECT_EQ(std::vector<std::int16_t>(recorded.end() - 100, recorded.end()), pcm(100, 3));
}

// With nothing queued or written, the finish returns ready without any clock step, and no stream
// is ever started.
TEST_F(WasapiWorkerTest, FinishWithNothingWrittenCompletesAtOnce) {
  select();
  begin(5);
  auto finished = worker->wasapi_finish_session(5);  // no time passes
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->phase, AudioPhase::ready);
  EXPECT_EQ(finished->generation, 5u);
  EXPECT_TRUE(lines.starting("audio_stream").empty());
  EXPECT_TRUE(
      lines.has("audio_session generation=5 action=finish phase=completed terminal_result=passed "
                "submitted_samples=0 queued_samples=0"));
}

// A finish for generation 6 while 7 runs fails with session_mismatch and leaves session 7
// streaming.
TEST_F(WasapiWorkerTest, StaleFinishAndStaleAudioLeaveTheSessionAlone) {
  select();
  begin(7);
  push(pcm(100), 7);
  lines.take();

  auto stale = worker->wasapi_finish_session(6);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display_text(), "WASAPI audio belongs to another voice session");
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "audio_session generation=6 action=finish phase=requested queued_samples=100 "
                              "submitted_samples=0",
                              "audio_session generation=6 action=finish phase=completed terminal_result=failed "
                              "error_domain=state error_code=session_mismatch reason=stale_or_duplicate_finish "
                              "retryable=false",
                          }));
  EXPECT_EQ(worker->snapshot().phase, AudioPhase::streaming);

  // Late audio of the old session is dropped without a word.
  ASSERT_TRUE(worker->wasapi_push_pcm(pcm(50), 6));
  // The channel keeps order, so once the 20 samples of generation 7 are counted, the generation-6
  // packet was already handled. queued is 100 + 20 = 120, not 170.
  push(pcm(20), 7);  // its answer shows the old packet was handled before it
  EXPECT_EQ(worker->snapshot().queued_samples, 120u);
  EXPECT_TRUE(lines.all().empty());
}

// 32220 samples go out in 2000-sample packets, and the first write takes 320, leaving 31900 queued
// while time stands still. 200 more overflows the queue.
TEST_F(WasapiWorkerTest, QueueOverflowFailsTheStream) {
  select();
  begin(7);
  // The first write takes 320 samples into the buffer; with time standing still the rest
  // stays queued.
  push(pcm(32220), 7, 2000);
  ASSERT_EQ(worker->snapshot().queued_samples, 31900u);
  lines.take();

  ASSERT_TRUE(worker->wasapi_push_pcm(pcm(200), 7));
  ASSERT_TRUE(eventually([&] { return worker->snapshot().phase == AudioPhase::failed; }));
  // The failed snapshot keeps the endpoint, the 320 written and the generation, but queued returns
  // to 0.
  AudioSnapshot expected;
  expected.phase = AudioPhase::failed;
  expected.selected_endpoint_id = kCableId;
  expected.selected_endpoint_name = kCableName;
  expected.submitted_samples = 320;
  expected.generation = 7;
  expected.last_error = "WASAPI PCM queue exceeded its bounded capacity";
  EXPECT_EQ(worker->snapshot(), expected);
  EXPECT_EQ(worker->wasapi_stream_failed(), "WASAPI PCM queue exceeded its bounded capacity");
  EXPECT_EQ(lines.all(),
            (std::vector<std::string>{
                "audio_session generation=7 action=stream phase=completed terminal_result=failed "
                "error_domain=audio error_code=queue_overflow reason=wasapi_pipeline_failed retryable=true "
                "queued_samples=31900 submitted_samples=320",
            }));
  EXPECT_EQ(audio().observe(kCableId)->open_clients, 0u);  // the stream was released
}

// While a session streams, select, restore and a second begin all fail with busy, and session 7
// keeps its stream. Only select and begin log lines; the refused restore logs none.
TEST_F(WasapiWorkerTest, EndpointRequestsAreRefusedWhileASessionRuns) {
  select();
  begin(7);
  lines.take();
  auto selected = worker->wasapi_select_output_endpoint(kSpeakersId);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().display_text(), "WASAPI output is busy with an active voice session");
  auto restored = worker->wasapi_restore_output_endpoint(kSpeakersId, "Speakers");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), PlatformErrorKind::wasapi_busy);
  auto again = worker->wasapi_begin_session(8);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), PlatformErrorKind::wasapi_busy);

  EXPECT_EQ(worker->snapshot().phase, AudioPhase::streaming);
  EXPECT_EQ(worker->snapshot().generation, 7u);
  EXPECT_EQ(audio().observe(kCableId)->open_clients, 1u);
  EXPECT_EQ(lines.all(),
            (std::vector<std::string>{
                "audio_endpoint attempt_id=N action=select phase=requested source=user",
                "audio_endpoint attempt_id=N action=select phase=completed terminal_result=failed "
                "error_domain=state error_code=audio_busy reason=active_voice_session retryable=true "
                "elapsed_ms=0",
                "audio_session generation=8 action=begin phase=requested",
                "audio_session generation=8 action=begin phase=completed terminal_result=failed "
                "error_domain=audio error_code=audio_busy reason=begin_rejected retryable=true elapsed_ms=0",
            }));
}

TEST_F(WasapiWorkerTest, InvalidatedEndpointFailsTheStreamAndTheNextBeginRecoversIt) {
  select();
  begin(7);
  push(pcm(960), 7);
  lines.take();
  // Invalidated while the worker sleeps: the next pump round meets it.
  ASSERT_TRUE(clock().worker_asleep());
  ASSERT_TRUE(audio().invalidate(kCableId));
  // step returns only once the worker has handled the 5 ms and sleeps again, so the snapshot read
  // next is settled.
  clock().step(5ms);

  ASSERT_EQ(worker->snapshot().phase, AudioPhase::failed);
  AudioSnapshot expected;
  expected.phase = AudioPhase::failed;
  expected.selected_endpoint_id = kCableId;
  expected.selected_endpoint_name = kCableName;
  // 960 pushed, 320 written in the first write, leaving 640 queued when the stream failed.
  expected.submitted_samples = 320;
  expected.generation = 7;
  expected.last_error = "WASAPI failed: 读取 WASAPI 可写空间失败：Windows returned an error: 0x88890004";
  EXPECT_EQ(worker->snapshot(), expected);
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "audio_session generation=7 action=stream phase=completed terminal_result=failed "
                              "error_domain=audio error_code=wasapi_failure reason=wasapi_pipeline_failed "
                              "retryable=true queued_samples=640 submitted_samples=320",
                          }));

  // The next press reopens the same endpoint and streams again.
  const AudioSnapshot recovered = begin(8);
  EXPECT_EQ(recovered.phase, AudioPhase::streaming);
  EXPECT_EQ(recovered.selected_endpoint_id, kCableId);
  EXPECT_EQ(recovered.last_error, std::nullopt);
  const auto recover_lines = lines.starting("audio_endpoint");
  ASSERT_GE(recover_lines.size(), 2u);
  EXPECT_EQ(recover_lines[0],
            "audio_endpoint action=recover phase=requested reason=voice_press_after_failure same_device_only=true");
  EXPECT_EQ(recover_lines[1], "audio_endpoint attempt_id=N action=restore phase=requested source=persisted_settings");
  EXPECT_EQ(recover_lines.back(),
            "audio_endpoint attempt_id=N action=restore phase=completed terminal_result=passed "
            "endpoint_kind=virtual_cable elapsed_ms=0");
  ASSERT_TRUE(worker->wasapi_interrupt_session());

  // Gone for good: the open stream fails at the next begin, and the one after that fails
  // with the restore's message; no other endpoint is tried.
  ASSERT_TRUE(audio().remove(kCableId));
  // Removing the endpoint makes begin 9 fail on the mute check of the stream that was open. begin
  // 10 fails with the restore message, the failed endpoint stays named, and the speakers are never
  // opened.
  auto broken = worker->wasapi_begin_session(9);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display_text(),
            "WASAPI failed: 检查并恢复 CABLE Input 静音状态失败：Windows returned an error: Element not found. "
            "(0x80070490)");
  EXPECT_EQ(worker->snapshot().phase, AudioPhase::failed);
  auto failed = worker->wasapi_begin_session(10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display_text(), "WASAPI failed: 上次选择的输出端点当前不可用，请重新选择");
  EXPECT_EQ(worker->snapshot().phase, AudioPhase::failed);
  EXPECT_EQ(worker->snapshot().selected_endpoint_id, kCableId);
  EXPECT_EQ(audio().observe(kSpeakersId)->open_clients, 0u);
}

TEST_F(WasapiWorkerTest, InterruptResetsTheStreamOrReportsWhatIsLeft) {
  // No stream, nothing selected.
  auto idle = worker->wasapi_interrupt_session();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->phase, AudioPhase::unconfigured);
  EXPECT_EQ(lines.starting("audio_session"),
            (std::vector<std::string>{
                "audio_session generation=0 action=interrupt phase=requested queued_samples=0 submitted_samples=0",
                "audio_session generation=0 action=interrupt phase=completed terminal_result=passed "
                "next_phase=unconfigured elapsed_ms=0",
            }));

  // A running session with a pending finish: the finish hears it was interrupted.
  select();
  begin(7);
  push(pcm(960), 7);
  AudioResult<AudioSnapshot> finished;
  quelto::testing::JoiningThread finisher([&] { finished = worker->wasapi_finish_session(7); },
                                          [this] { worker->stop_wasapi_worker(); });
  ASSERT_TRUE(eventually([&] { return worker->snapshot().phase == AudioPhase::draining; }));
  lines.take();
  // Interrupting while the finish drains ends that finish with an interrupted error. The session
  // goes back to ready with generation 0. The 640 queued samples are dropped, the 320 count is
  // kept, and the stream is stopped.
  auto interrupted = worker->wasapi_interrupt_session();
  ASSERT_TRUE(finisher.join());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display_text(), "WASAPI voice session was interrupted");
  ASSERT_TRUE(interrupted);
  AudioSnapshot expected;
  expected.phase = AudioPhase::ready;
  expected.selected_endpoint_id = kCableId;
  expected.selected_endpoint_name = kCableName;
  expected.submitted_samples = 320;  // kept
  EXPECT_EQ(*interrupted, expected);
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "audio_session generation=7 action=interrupt phase=requested queued_samples=640 "
                             "submitted_samples=320",
                             "audio_session generation=7 action=interrupt phase=completed terminal_result=passed "
                             "next_phase=ready elapsed_ms=0",
                         }));
  EXPECT_EQ(audio().observe(kCableId)->started_streams, 0u);

  // A failed endpoint still named stays failed.
  ASSERT_TRUE(audio().remove(kCableId));
  auto gone = worker->wasapi_begin_session(8);
  ASSERT_FALSE(gone);
  // The interrupt succeeds but leaves the phase failed and the endpoint still named.
  auto after = worker->wasapi_interrupt_session();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, AudioPhase::failed);
  EXPECT_EQ(after->selected_endpoint_id, kCableId);
}

TEST_F(WasapiWorkerTest, BeginWithoutAnEndpointIsRefused) {
  // Without a selected endpoint, begin is refused and the snapshot stays the default one.
  auto begun = worker->wasapi_begin_session(1);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().display_text(), "select an output endpoint before starting voice");
  EXPECT_EQ(worker->snapshot(), AudioSnapshot{});
  EXPECT_TRUE(
      lines.has("audio_session generation=1 action=begin phase=completed terminal_result=failed "
                "error_domain=audio error_code=endpoint_not_selected reason=begin_rejected retryable=true "
                "elapsed_ms=0"));
}

// Stopping the worker while a finish drains answers that finish with worker_unavailable and
// releases the stream. Every request after that is unavailable too.
TEST_F(WasapiWorkerTest, ShutdownAnswersAPendingFinish) {
  select();
  begin(7);
  push(pcm(960), 7);
  AudioResult<AudioSnapshot> finished;
  quelto::testing::JoiningThread finisher([&] { finished = worker->wasapi_finish_session(7); },
                                          [this] { worker->stop_wasapi_worker(); });
  ASSERT_TRUE(eventually([&] { return worker->snapshot().phase == AudioPhase::draining; }));
  worker->stop_wasapi_worker();
  ASSERT_TRUE(finisher.join());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display_text(), "WASAPI audio worker is unavailable");
  EXPECT_EQ(audio().observe(kCableId)->open_clients, 0u);
  auto later = worker->wasapi_begin_session(8);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), PlatformErrorKind::wasapi_worker_unavailable);
}

// A failed select of the speakers closes the cable's client first. It then leaves a failed
// snapshot with no endpoint id or name, zero counters and the error text.
TEST_F(WasapiWorkerTest, SelectFailureClearsTheEndpoint) {
  select();
  lines.take();
  sim->fail("IAudioClient.Initialize", winport::kAudclntEUnsupportedFormat);
  auto selected = worker->wasapi_select_output_endpoint(kSpeakersId);
  ASSERT_FALSE(selected);
  const std::string text = "WASAPI failed: 初始化 16 kHz WASAPI 输出失败：Windows returned an error: 0x88890008";
  EXPECT_EQ(selected.error().display_text(), text);
  AudioSnapshot expected;
  expected.phase = AudioPhase::failed;
  expected.last_error = text;
  EXPECT_EQ(worker->snapshot(), expected);
  EXPECT_EQ(lines.all().back(),
            "audio_endpoint attempt_id=N action=select phase=completed terminal_result=failed error_domain=wasapi "
            "error_code=open_failed reason=endpoint_format_or_state_unavailable retryable=true elapsed_ms=0");
  EXPECT_EQ(audio().observe(kCableId)->open_clients, 0u);  // the old stream went first
}

}  // namespace
}  // namespace quelto::windows
