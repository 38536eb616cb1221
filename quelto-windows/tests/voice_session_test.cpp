// The voice stream in the BLE worker against the simulated remote, on a ManualClock, with
// fake chord keys, audio worker and voice-start steps: the route, the chord and its
// failures, the voice-prefix retry, the audio stream and its drain, MIC_EXTEND, the chord
// retry, the link lost in the middle of a press, and T1/Q5 push-to-talk.

#include "quelto-windows/ble/voice_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "quelto-windows/ble/t1_voice.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/tests/ble_worker_test_support.h"
#include "quelto-windows/input/send_input.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/input_sim.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::KeyChord;
using model::KeyCode;
using model::RemoteModel;
using model::VoiceSessionState;
using quelto::testing::eventually;
using test_support::WorkerHarness;
using Lines = std::vector<std::string>;

// The hold-to-talk chord the tests set as the hotkey; the fake keys log it as
// "LeftControl+LeftWindows", so every expected "down"/"up" line below is this pair.
const KeyChord kDictationChord{{KeyCode::left_control, KeyCode::left_windows}};

// One WorkerHarness per test, plus the reaction-check attempts the worker asks for; the checks
// themselves run on threads named "quelto-wetype-check", which the destructor waits out.
class VoiceSessionTest : public ::testing::Test {
 protected:
  // The recording hook goes in before the harness starts, so every check a stream asks for is only
  // recorded; tests that build their own harness set the chord on it themselves.
  VoiceSessionTest() {
    // The reaction checks of these streams are recorded, not run.
    set_wetype_reaction_check([this](WetypeCheckArgs args) {
      // Each check calls this from its own thread, so the vector is only touched under
      // checks_mutex_.
      std::lock_guard lock(checks_mutex_);
      checks_.push_back(args.attempt);
    });
    h_.hotkey->set(kDictationChord);
  }
  ~VoiceSessionTest() override {
    // The hook captures this, so all check threads must have ended before the fixture's members go
    // away; only then is the hook removed.
    EXPECT_TRUE(base::wait_for_live_named_threads("quelto-wetype-check", 0));
    set_wetype_reaction_check(nullptr);
  }

  std::vector<std::string> key_events() {
    // The worker thread appends to the fake keys' event list, so it is copied under the fake's own
    // mutex.
    std::lock_guard lock(h_.keys->mutex);
    return h_.keys->events;
  }
  // The attempts checked so far, in ascending order: each check runs on its own thread, so
  // two of them may record in either order.
  std::vector<std::uint32_t> checks() {
    std::lock_guard lock(checks_mutex_);
    // Sorting a copy keeps checks_ in the order the threads recorded it.
    std::vector<std::uint32_t> sorted = checks_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // The simulated remote's command counters (mic_opens, mic_closes, mic_extends); the observation
  // is dereferenced unchecked, so "rc1" must exist in the simulated world.
  winport::RemoteObservation counters() { return *h_.sim().observe("rc1"); }
  // The record's connection generation; messages to the worker carry it, and the chord-retry test
  // shows a different one being skipped as stale.
  std::uint64_t epoch() { return h_.record().connection_generation; }

  // Presses the voice key and waits until the worker has handled the stream's start.
  void press() {
    ASSERT_TRUE(h_.sim().press_voice("rc1", winport::VoiceSource::tone(440)));
    h_.world.settle();
    // Whichever line is logged first shows the worker has reached the stream's start; sync then
    // lets it finish that turn before the test looks at state.
    ASSERT_TRUE(eventually([&] { return !h_.lines("chord_press").empty() || !h_.lines("audio_begin").empty(); }));
    h_.sync();
  }
  // Unlike press, this does not wait for a phase; the caller waits for ready when it needs to.
  void release() {
    ASSERT_TRUE(h_.sim().release_voice("rc1"));
    h_.world.settle();
    h_.sync();
  }

  WorkerHarness h_;
  // Guards checks_, which check threads write while the test thread reads.
  std::mutex checks_mutex_;
  std::vector<std::uint32_t> checks_;
};

// The whole path: F5 is released first, then the chord goes down and stays held for the stream,
// and only the voice key's release lifts it; the press log records the 80 ms gap.
TEST_F(VoiceSessionTest, APressHoldsTheChordForTheStreamRendersItsAudioAndReleasesTheChordAfter) {
  h_.start();
  h_.connect_ready();
  press();
  EXPECT_EQ(h_.phase(), ConnectionPhase::streaming);
  EXPECT_EQ(h_.record().voice_state, VoiceSessionState::streaming);
  EXPECT_EQ(key_events(), (Lines{"up f5", "down LeftControl+LeftWindows"}));
  EXPECT_TRUE(voice_key_suppressor_state().voice_key_guard.load());
  EXPECT_EQ(counters().mic_opens, 1u);
  // Attempt 0's check is recorded on another thread, so the test polls rather than reading once.
  EXPECT_TRUE(eventually([&] { return checks() == std::vector<std::uint32_t>{0}; }));

  // 200 ms of manual time lets the remote send audio frames, so decoded_samples grows above zero.
  h_.advance(200ms);
  h_.sync();
  EXPECT_GT(h_.record().decoded_samples, 0u);
  release();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(h_.record().voice_state, VoiceSessionState::idle);
  EXPECT_EQ(key_events(), (Lines{"up f5", "down LeftControl+LeftWindows", "up LeftControl+LeftWindows"}));
  EXPECT_FALSE(voice_key_suppressor_state().voice_key_guard.load());
  EXPECT_EQ(microphone_ownership().owner(), std::nullopt);
  {
    std::lock_guard lock(h_.audio->mutex);
    EXPECT_EQ(h_.audio->begins.size(), 1u);
    // Every audio stream begun is finished once, and the audio worker received exactly the samples
    // the worker decoded, which usage also counts.
    EXPECT_EQ(h_.audio->finishes, h_.audio->begins);
    EXPECT_EQ(h_.audio->pushed_samples, h_.record().decoded_samples);
  }
  EXPECT_EQ(h_.usage->counts().voice_sessions, 1u);
  EXPECT_EQ(h_.usage->counts().voice_samples, h_.record().decoded_samples);
  EXPECT_EQ(h_.lines("chord_"), (Lines{"chord_press result=ok session=1 gap_ms=80",
                                       "chord_release result=ok error_domain=none error_code=none reason=released "
                                       "retryable=false"}));
}

// Typing off is logged as radezer_audio_mode and a missing hotkey as no_hotkey; in both the stream
// still starts and the only key event is the F5 release.
TEST_F(VoiceSessionTest, WithoutTypingOrWithoutAChordTheStreamBeginsWithNoKeyPressed) {
  struct Case {
    bool typing;
    bool chord;
    const char* line;
  };
  for (const Case c : {Case{false, true, "chord_press result=skipped session=1 reason=radezer_audio_mode"},
                       Case{true, false, "chord_press result=skipped session=1 reason=no_hotkey"}}) {
    SCOPED_TRACE(c.line);
    // A fresh harness per case, because typing and the hotkey must be set before start.
    WorkerHarness h;
    h.typing = c.typing;
    if (c.chord) h.hotkey->set(kDictationChord);
    h.start();
    h.connect_ready();
    ASSERT_TRUE(h.sim().press_voice("rc1", winport::VoiceSource::silence()));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::streaming));
    EXPECT_EQ(h.lines("chord_press"), Lines{c.line});
    {
      std::lock_guard lock(h.keys->mutex);
      EXPECT_EQ(h.keys->events, Lines{"up f5"});
    }
    ASSERT_TRUE(h.sim().release_voice("rc1"));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::ready));
  }
}

TEST_F(VoiceSessionTest, AFailedKeyDownEndsTheStreamAtOnceAndClosesTheMicrophone) {
  // The fake key-down fails: the worker logs a retryable error, releases the half-pressed chord,
  // sends MIC_CLOSE once, never begins audio and frees the microphone.
  h_.keys->fail_down = true;
  h_.start();
  h_.connect_ready();
  press();
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
  EXPECT_EQ(h_.record().voice_state, VoiceSessionState::idle);
  EXPECT_EQ(h_.record().last_error, "按住说话快捷键注入失败：SendInput failed: down");
  EXPECT_EQ(h_.lines("chord_press"), (Lines{"chord_press result=err session=1 error_domain=send_input "
                                            "error_code=press_failed reason=injection_failed retryable=true"}));
  // The failed press was undone at once; nothing stays recorded as held.
  EXPECT_EQ(key_events(), (Lines{"up f5", "down LeftControl+LeftWindows", "up LeftControl+LeftWindows"}));
  EXPECT_EQ(counters().mic_closes, 1u);
  EXPECT_TRUE(h_.audio->begins_empty());
  EXPECT_EQ(microphone_ownership().owner(), std::nullopt);
}

TEST_F(VoiceSessionTest, AVoicePrefixTimeoutPressesTheChordAgainAndTheReleaseFindsItHeld) {
  // One result is taken per attempt: the timeout causes a second chord press, the ready keeps the
  // stream, and the release lifts the chord from that second press, five key events in all.
  h_.prefix_results = {VoicePrefixResult::timeout, VoicePrefixResult::ready};
  h_.start();
  h_.connect_ready();
  press();
  EXPECT_EQ(h_.phase(), ConnectionPhase::streaming);
  EXPECT_EQ(h_.lines("voice_prefix"), Lines{"voice_prefix session=1 action=retry reason=capture_not_started"});
  release();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(key_events(), (Lines{"up f5", "down LeftControl+LeftWindows", "up LeftControl+LeftWindows",
                                 "down LeftControl+LeftWindows", "up LeftControl+LeftWindows"}));
}

TEST_F(VoiceSessionTest, TwoVoicePrefixTimeoutsEndTheStreamWithTheWetypeText) {
  // Two timeouts end the stream: retry then failed are logged, the last key event lifts the chord,
  // and no reaction check is recorded.
  h_.prefix_results = {VoicePrefixResult::timeout, VoicePrefixResult::timeout};
  h_.start();
  h_.connect_ready();
  press();
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
  EXPECT_EQ(h_.record().last_error, "微信输入法未开始收音，本次语音未送入；请检查语音输入面板");
  EXPECT_EQ(h_.lines("voice_prefix"), (Lines{"voice_prefix session=1 action=retry reason=capture_not_started",
                                             "voice_prefix session=1 result=failed reason=consumer_not_ready"}));
  const auto events = key_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "up LeftControl+LeftWindows");
  EXPECT_TRUE(checks().empty());
}

TEST_F(VoiceSessionTest, ARefusedAudioBeginReleasesTheChordAndLeavesTheLinkReady) {
  // The audio worker refuses to begin with no_output_endpoint; the link drops back to ready with
  // that error's display text, the chord lifted and one MIC_CLOSE sent.
  h_.audio->begin_error = model::PlatformError::no_output_endpoint();
  h_.start();
  h_.connect_ready();
  press();
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
  EXPECT_EQ(h_.lines("audio_begin"), (Lines{"audio_begin result=err session=1 error_domain=audio "
                                            "error_code=begin_failed reason=wasapi_rejected retryable=true"}));
  EXPECT_EQ(h_.record().last_error, model::PlatformError::no_output_endpoint().display_text());
  EXPECT_EQ(key_events().back(), "up LeftControl+LeftWindows");
  EXPECT_EQ(counters().mic_closes, 1u);
}

// Two mid-stream failures, one per case: a stream failure text, or a push refused with
// pcm_queue_full; either returns the link to ready with the matching text and the chord lifted.
TEST_F(VoiceSessionTest, AudioFailuresDuringTheStreamStopIt) {
  struct Case {
    const char* name;
    bool stream_failed;
  };
  for (const Case c : {Case{"render failed", true}, Case{"submit refused", false}}) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    h.hotkey->set(kDictationChord);
    h.start();
    h.connect_ready();
    ASSERT_TRUE(h.sim().press_voice("rc1", winport::VoiceSource::tone(440)));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::streaming));
    {
      // The worker thread reads these fields, so they are set under the fake audio worker's mutex.
      std::lock_guard lock(h.audio->mutex);
      if (c.stream_failed) {
        h.audio->stream_failed = "WASAPI 音频流失败";
      } else {
        h.audio->push_error = model::PlatformError::pcm_queue_full();
      }
    }
    // Advancing lets frames arrive, so the worker meets the failure on its next push.
    h.advance(100ms);
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::ready));
    EXPECT_EQ(h.record().last_error, c.stream_failed ? "WASAPI 音频流失败" : model::PlatformError::pcm_queue_full().display_text());
    std::lock_guard lock(h.keys->mutex);
    EXPECT_EQ(h.keys->events.back(), "up LeftControl+LeftWindows");
  }
}

TEST_F(VoiceSessionTest, AFailedAudioEndStopsTheVoiceWithoutASecondMicClose) {
  // The audio worker fails to finish with wasapi_timeout; the voice still returns to idle with
  // that text, the chord is lifted, the microphone freed, and the remote counts no MIC_CLOSE.
  h_.audio->finish_error = model::PlatformError::wasapi_timeout();
  h_.start();
  h_.connect_ready();
  press();
  release();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  EXPECT_EQ(h_.record().voice_state, VoiceSessionState::idle);
  EXPECT_EQ(h_.record().last_error, model::PlatformError::wasapi_timeout().display_text());
  EXPECT_EQ(counters().mic_closes, 0u);
  EXPECT_EQ(key_events().back(), "up LeftControl+LeftWindows");
  EXPECT_EQ(microphone_ownership().owner(), std::nullopt);
}

TEST_F(VoiceSessionTest, TheLinkLostInTheMiddleOfAPressReleasesTheChordFreesTheMicrophoneAndReconnects) {
  h_.start();
  h_.connect_ready();
  press();
  ASSERT_EQ(h_.phase(), ConnectionPhase::streaming);
  // Dropping the link mid-press makes the worker schedule a reconnect; before that, the chord is
  // lifted, the microphone freed, the voice-key guard lowered and the audio interrupted at least
  // once.
  ASSERT_TRUE(h_.sim().drop_link("rc1", true));
  ASSERT_TRUE(h_.wait_line("ble_reconnect phase=scheduled"));
  EXPECT_EQ(h_.phase(), ConnectionPhase::reconnecting);
  EXPECT_EQ(key_events().back(), "up LeftControl+LeftWindows");
  EXPECT_EQ(microphone_ownership().owner(), std::nullopt);
  EXPECT_FALSE(voice_key_suppressor_state().voice_key_guard.load());
  EXPECT_GE(h_.audio->interrupts.load(), 1);
}

TEST_F(VoiceSessionTest, MicExtendKeepsTheStreamAliveAndAFailedOneStopsTheKeepAlive) {
  h_.start();
  h_.connect_ready();
  press();
  // Each 2500 ms of manual time brings one MIC_EXTEND to the remote.
  h_.advance(2500ms);
  h_.sync();
  EXPECT_EQ(counters().mic_extends, 1u);
  h_.advance(2500ms);
  h_.sync();
  EXPECT_EQ(counters().mic_extends, 2u);

  // Both write operations are made to fail for rc1, so the next extend fails whichever one the
  // worker uses.
  for (const char* op : {"GattCharacteristic.WriteValueWithOptionAsync", "GattCharacteristic.WriteValueAsync"}) {
    auto fail = winport::OpRule::failing(op, winport::SimFailure::gatt(winport::GattCommunicationStatus::unreachable));
    fail.remote = "rc1";
    ASSERT_TRUE(h_.sim().add_rule(fail));
  }
  h_.advance(2500ms);
  h_.sync();
  ASSERT_TRUE(h_.record().last_error.has_value());
  // Once one extend has failed, no further MIC_EXTEND is sent after the rules are cleared (the
  // count stays 2), yet the stream itself keeps streaming.
  EXPECT_TRUE(h_.record().last_error->starts_with("发送 MIC_EXTEND 失败：")) << *h_.record().last_error;
  h_.sim().clear_rules();
  h_.advance(2500ms);
  h_.sync();
  EXPECT_EQ(counters().mic_extends, 2u);
  EXPECT_EQ(h_.phase(), ConnectionPhase::streaming);
}

TEST_F(VoiceSessionTest, ChordRetryPressesAgainOnlyForTheCurrentStreamAndAnUnchangedReading) {
  // ChordRetryMessage carries the epoch, the attempt and a reading; only a message for the current
  // epoch whose reading equals h_.consent presses the chord again.
  h_.consent = WetypeMicObservation{100, 1, MicUseState::inactive};
  h_.start();
  h_.connect_ready();
  press();
  const std::uint64_t current = 1;

  // Epoch 6 is not the stream's epoch 1, so the retry is skipped as stale.
  ASSERT_TRUE(h_.send(ChordRetryMessage{current + 5, 1, h_.consent}));
  h_.sync();
  EXPECT_EQ(h_.lines("chord_retry"), Lines{"chord_retry skipped reason=stale epoch=6"});

  // A reading that differs from h_.consent is skipped as mic_active_or_unknown.
  ASSERT_TRUE(h_.send(ChordRetryMessage{current, 1, WetypeMicObservation{90, 1, MicUseState::inactive}}));
  h_.sync();
  EXPECT_EQ(h_.lines("chord_retry").back(), "chord_retry skipped reason=mic_active_or_unknown epoch=1");

  ASSERT_TRUE(h_.send(ChordRetryMessage{current, 1, h_.consent}));
  h_.sync();
  EXPECT_EQ(h_.lines("chord_retry").back(), "chord_retry result=ok attempt=1 epoch=1");
  EXPECT_EQ(key_events(), (Lines{"up f5", "down LeftControl+LeftWindows", "up LeftControl+LeftWindows",
                                 "down LeftControl+LeftWindows"}));
  // The retry's attempt 1 gets its own reaction check alongside the first stream's attempt 0.
  ASSERT_TRUE(eventually([&] { return checks() == std::vector<std::uint32_t>{0, 1}; }));

  // A retry whose key-down fails is logged as retry_failed and undone, so attempt 3 finds no chord
  // held.
  h_.keys->fail_down = true;
  ASSERT_TRUE(h_.send(ChordRetryMessage{current, 2, h_.consent}));
  h_.sync();
  EXPECT_EQ(h_.lines("chord_retry").back(),
            "chord_retry result=err attempt=2 epoch=1 error_domain=send_input error_code=retry_failed "
            "reason=injection_failed retryable=true");
  // The failed press was undone; a later retry finds no chord held.
  ASSERT_TRUE(h_.send(ChordRetryMessage{current, 3, h_.consent}));
  h_.sync();
  EXPECT_EQ(h_.lines("chord_retry").back(), "chord_retry skipped reason=no_chord");
}

TEST_F(VoiceSessionTest, AudioWhileNotStreamingIsDropped) {
  h_.start();
  h_.connect_ready();
  // An audio notification while the link is only ready is neither decoded nor pushed to the audio
  // worker.
  ASSERT_TRUE(h_.send(AudioNotificationMessage{epoch(), std::vector<std::uint8_t>(120, 0x11)}));
  h_.sync();
  EXPECT_EQ(h_.record().decoded_samples, 0u);
  std::lock_guard lock(h_.audio->mutex);
  EXPECT_EQ(h_.audio->pushes, 0u);
}

TEST(VoiceKeyFaults, EveryRefusedKeyEventOfAPressLeavesNoKeyDown) {
  // The SendInput calls of a clean press: F5 up, the chord's two downs, its two ups.
  constexpr int kCalls = 5;
  base::RealClock pacing;  // the chord's 80 ms pauses pass in real time
  set_wetype_reaction_check([](WetypeCheckArgs) {});
  // Case n lets the first n-1 SendInput calls pass and refuses call n; whichever call fails, no
  // key may stay down and the microphone must be free.
  for (int failing = 1; failing <= kCalls; ++failing) {
    SCOPED_TRACE("SendInput call " + std::to_string(failing) + " refused");
    WorkerHarness h;
    h.hotkey->set(kDictationChord);
    h.real_keys = create_send_input_backend(SendInputOptions{
        .clock = &pacing, .world = h.world.world.get(), .log = [](std::string) {}, .arm_open_with_guard = {}});
    h.start();
    h.connect_ready();
    winport::InputSim input(*h.world.world);
    winport::OpRule pass;
    pass.op = "SendInput";
    // With failing == 1 no pass rule is added, so the very first call meets the refusing rule.
    if (failing > 1) {
      ASSERT_TRUE(h.sim().add_rule(pass.limit(static_cast<std::uint32_t>(failing - 1))));
    }
    // The refusing rule is limited to one call, so the calls after it, including the undo, go
    // through.
    ASSERT_TRUE(h.sim().add_rule(winport::OpRule::failing("SendInput", winport::SimFailure::accepting(0)).limit(1)));

    ASSERT_TRUE(h.sim().press_voice("rc1", winport::VoiceSource::tone(440)));
    ASSERT_TRUE(eventually([&] { return !h.lines("chord_press").empty(); }));
    h.sync();
    ASSERT_TRUE(h.sim().release_voice("rc1"));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::ready));
    h.sync();
    // keys_down reads the simulated input state, not the fake key log, so it shows what SendInput
    // really left pressed.
    EXPECT_TRUE(input.keys_down().empty());
    EXPECT_EQ(microphone_ownership().owner(), std::nullopt);
    // The refusal was seen where it happened.
    if (failing == 2 || failing == 3) {
      EXPECT_EQ(h.lines("chord_press result=err").size(), 1u);
    }
    if (failing >= 4) {
      EXPECT_EQ(h.lines("chord_release result=err").size(), 1u);
    }
    EXPECT_TRUE(base::wait_for_live_named_threads("quelto-wetype-check", 0));
  }
  set_wetype_reaction_check(nullptr);
}

// --- The drain when the core refuses to stop ------------------------------------------------

TEST(VoiceDrainTest, ACoreThatRefusesToStopLeavesTheLinkReadyAndIdleWithItsText) {
  // A worker built directly, with no harness: it streams generation 4 and holds the microphone,
  // then is asked to drain generation 3, which the core does not hold.
  quelto::testing::ManualWorld world;
  auto [sender, receiver] = base::unbounded_channel<WorkerMessage>(world.clock);
  auto session = std::make_shared<ConnectionSession>();
  session->record.capabilities = model::AtvvCapabilities{};
  auto audio = std::make_shared<test_support::FakeAudioWorker>();
  BleWorkerEnv env;
  env.world = world.world.get();
  env.clock = &world.clock;
  // Only the audio worker is given; the drain path under test uses no usage, chord keys or hotkey.
  BleWorker w(sender, session, BleWorkerHandles{.audio = audio, .voice_usage = nullptr, .chord_keys = nullptr,
                                                .voice_hold_hotkey = nullptr},
              env);
  w.link.voice.state = VoiceSessionState::streaming;
  w.link.voice.generation = 4;
  // The claim must succeed here so that the owner being empty afterwards shows the drain released
  // it.
  ASSERT_TRUE(microphone_ownership().claim(current_os_thread_id()));
  // A stop for a generation the core does not hold.
  drain_and_stop(w, 3);
  // With capabilities in the record, the refused stop still leaves the link ready and idle, with
  // an error text set.
  EXPECT_EQ(session->record.phase, ConnectionPhase::ready);
  EXPECT_EQ(session->record.voice_state, VoiceSessionState::idle);
  ASSERT_TRUE(session->record.last_error.has_value());
  EXPECT_EQ(w.link.voice.state, VoiceSessionState::idle);
  EXPECT_EQ(microphone_ownership().owner(), std::nullopt);

  // Without capabilities in the record the link fails instead.
  session->record.capabilities.reset();
  // The first drain set the voice to idle, so it is made streaming again before the second drain.
  w.link.voice.state = VoiceSessionState::streaming;
  drain_and_stop(w, 3);
  EXPECT_EQ(session->record.phase, ConnectionPhase::failed);
  // No fixture runs here, so the process-wide link state is reset by hand.
  reset_link_state_for_tests();
}

// --- T1 and Q5 push-to-talk ----------------------------------------------------------------

class T1VoiceTest : public VoiceSessionTest {
 protected:
  // The connect admits only RC001 remotes; the record is made to name the model as a
  // connect that admitted it would.
  void connect_as(RemoteModel model) {
    // The connect records an RC001, so the model is overwritten under the session mutex the worker
    // thread reads it under.
    h_.start();
    h_.connect_ready();
    std::lock_guard lock(h_.worker->session()->mutex);
    h_.worker->session()->record.remote_model = model;
  }
  bool voice(T1VoiceAction action, T1VoiceSource source) {
    // Sends a T1VoiceMessage tagged with the current epoch; the result is whether the worker's
    // channel accepted it.
    return h_.send(T1VoiceMessage{true, epoch(), action, source});
  }
};

TEST_F(T1VoiceTest, AStartWithoutAudioIsStoppedByItsFiveSecondBound) {
  // With streams_on_mic_open off, the remote opens its microphone but sends no audio, so only the
  // 5 s bound can stop it.
  h_.sim().set_voice_profile("rc1", [] {
    winport::RemoteVoiceProfile p;
    p.streams_on_mic_open = false;
    return p;
  }());
  connect_as(RemoteModel::t1);
  ASSERT_TRUE(voice(T1VoiceAction::start, T1VoiceSource::ui));
  h_.sync();
  EXPECT_EQ(counters().mic_opens, 1u);
  // At 4999 ms no close has been sent; the last millisecond makes the deadline due and brings
  // exactly one MIC_CLOSE.
  h_.advance(4999ms);
  h_.sync();
  EXPECT_EQ(counters().mic_closes, 0u);
  h_.advance(1ms);
  h_.sync();
  EXPECT_EQ(counters().mic_closes, 1u);
  EXPECT_EQ(h_.lines("t1_voice"), (Lines{"t1_voice action=Start source=Ui", "t1_voice action=stop reason=deadline",
                                         "t1_voice action=Stop source=Ui",
                                         "t1_voice action=stop_audio_summary packets=0 bytes=0 decoded_samples=0"}));
  EXPECT_EQ(h_.phase(), ConnectionPhase::ready);
}

// A teardown that fails keeps the session, its deadline still set, but leaves it without
// capabilities or model: the deadline comes due once, its stop is dropped, and the worker
// goes back to waiting instead of finding the same deadline due on every turn.
TEST_F(T1VoiceTest, ADeadlineLeftByAFailedTeardownComesDueOnce) {
  h_.sim().set_voice_profile("rc1", [] {
    winport::RemoteVoiceProfile p;
    p.streams_on_mic_open = false;
    return p;
  }());
  connect_as(RemoteModel::t1);
  ASSERT_TRUE(voice(T1VoiceAction::start, T1VoiceSource::ui));
  h_.sync();
  // Close failing with E_FAIL makes the disconnect fail and the phase failed, while the session
  // and its deadline stay.
  ASSERT_TRUE(h_.sim().add_rule(
      winport::OpRule::failing("BluetoothLEDevice.Close", winport::SimFailure::hresult_code(winport::kEFail))));
  ASSERT_FALSE(h_.disconnect());
  EXPECT_EQ(h_.phase(), ConnectionPhase::failed);

  h_.advance(5s);
  h_.sync();
  // The second sync gives the worker another turn, where a deadline still due would be logged
  // again.
  h_.sync();
  EXPECT_EQ(h_.lines("t1_voice action=stop reason=deadline").size(), 1u);
  EXPECT_EQ(counters().mic_closes, 0u) << "nothing is sent over a session that failed to close";
  // A further 60 s still leaves only the one deadline line.
  h_.advance(60s);
  h_.sync();
  EXPECT_EQ(h_.lines("t1_voice action=stop reason=deadline").size(), 1u);

  // Without the failing rule the disconnect succeeds and the phase returns to idle.
  h_.sim().clear_rules();
  ASSERT_TRUE(h_.disconnect());
  EXPECT_EQ(h_.phase(), ConnectionPhase::idle);
}

TEST_F(T1VoiceTest, TogglesFromTwoSourcesWithinTheDebounceCountOnce) {
  h_.sim().set_voice_profile("rc1", [] {
    winport::RemoteVoiceProfile p;
    p.streams_on_mic_open = false;
    return p;
  }());
  connect_as(RemoteModel::t1);
  // The hid and control toggles arrive together and are taken as one press: one open and no close.
  ASSERT_TRUE(voice(T1VoiceAction::toggle, T1VoiceSource::hid));
  ASSERT_TRUE(voice(T1VoiceAction::toggle, T1VoiceSource::control));  // the same press
  h_.sync();
  EXPECT_EQ(counters().mic_opens, 1u);
  EXPECT_EQ(counters().mic_closes, 0u);
  h_.advance(100ms);
  // 100 ms later the same source counts as a new press and closes the microphone.
  ASSERT_TRUE(voice(T1VoiceAction::toggle, T1VoiceSource::hid));  // same source: a new press
  h_.sync();
  EXPECT_EQ(counters().mic_closes, 1u);
  // Ui toggles are never debounced.
  ASSERT_TRUE(voice(T1VoiceAction::toggle, T1VoiceSource::ui));
  h_.sync();
  EXPECT_EQ(counters().mic_opens, 2u);
}

TEST_F(T1VoiceTest, AQ5TakesRequestsOnlyFromTheUiAndOtherModelsNone) {
  h_.sim().set_voice_profile("rc1", [] {
    winport::RemoteVoiceProfile p;
    p.streams_on_mic_open = false;
    return p;
  }());
  connect_as(RemoteModel::q5);
  // A Q5 ignores a hid start, so no MIC_OPEN is sent; the Ui start is taken.
  ASSERT_TRUE(voice(T1VoiceAction::start, T1VoiceSource::hid));
  h_.sync();
  EXPECT_EQ(counters().mic_opens, 0u);
  ASSERT_TRUE(voice(T1VoiceAction::start, T1VoiceSource::ui));
  h_.sync();
  EXPECT_EQ(counters().mic_opens, 1u);
  {
    std::lock_guard lock(h_.worker->session()->mutex);
    // Once the record names an RC001, even a Ui stop is ignored, so no MIC_CLOSE is sent.
    h_.worker->session()->record.remote_model = RemoteModel::rc001;
  }
  ASSERT_TRUE(voice(T1VoiceAction::stop, T1VoiceSource::ui));
  h_.sync();
  EXPECT_EQ(counters().mic_closes, 0u);
}

TEST_F(T1VoiceTest, AT1VoiceKeyTogglesAndAStreamMovesTheBoundOnce) {
  connect_as(RemoteModel::t1);
  // The remote's own key asks with START_SEARCH: a toggle that opens the microphone; the
  // stream that follows moves the bound to 60 s.
  ASSERT_TRUE(h_.sim().press_voice("rc1", winport::VoiceSource::tone(440)));
  // The remote's own key starts a bounded stream routed to typing; both remote-voice flags are
  // raised, only the chord goes down, and no F5 release is sent.
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::streaming));
  EXPECT_EQ(h_.lines("remote_voice"), Lines{"remote_voice model=T1 action=start source=device_stream bounded=true"});
  EXPECT_EQ(h_.lines("t1_voice action=route"), Lines{"t1_voice action=route target=typing hotkey_configured=true"});
  EXPECT_TRUE(remote_voice_flags().t1_remote.load());
  EXPECT_TRUE(remote_voice_flags().t1q5_voice_active.load());
  // No F5 for a T1 and no voice-key guard.
  EXPECT_EQ(key_events(), Lines{"down LeftControl+LeftWindows"});
  // 10 s is past the 5 s bound, yet the link still streams because the stream moved the bound to
  // 60 s.
  h_.advance(10s);
  h_.sync();
  EXPECT_EQ(h_.phase(), ConnectionPhase::streaming);
  // rfind from position 0 is a starts-with test; the byte count after the prefix is not checked.
  EXPECT_EQ(h_.lines("t1_audio").front().rfind("t1_audio action=received packets=1 bytes=", 0), 0u);
  // 60 s in all reaches the moved bound: the link returns to ready, the active flag drops and the
  // chord is lifted.
  h_.advance(50s);
  h_.sync();
  ASSERT_TRUE(h_.wait_phase(ConnectionPhase::ready));
  EXPECT_FALSE(remote_voice_flags().t1q5_voice_active.load());
  EXPECT_EQ(key_events().back(), "up LeftControl+LeftWindows");
}

}  // namespace
}  // namespace quelto::windows
