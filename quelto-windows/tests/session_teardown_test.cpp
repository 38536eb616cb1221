/*
 * Exercises the BLE worker's teardown pieces against fakes: releasing and pressing the held chord,
 * the voice-stop step, the whole session teardown, and the rule applied when cleanup fails. Each
 * test runs inside TeardownTest. Its constructor and destructor reset the process-wide link state
 * and remote voice flags, and register a voice-session end hook that counts its calls, so counters
 * start at zero in every test. The fakes record key events and audio interrupts, and the captured
 * link log is filtered to chord_release lines, which are compared whole. Microphone ownership and
 * the phase registry are keyed by OS thread id, so a claim made with self() + 1 stands for another
 * worker.
 */
#include "quelto-windows/ble/session_teardown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quelto-model/voice_session_hooks.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/link/thread_id.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/tests/ble_worker_test_support.h"
#include "winport/remote_gatt.h"

namespace quelto::windows {
namespace {

using model::ConnectionPhase;
using model::KeyChord;
using model::KeyCode;
using test_support::FakeAudioWorker;
using test_support::FakeChordKeys;
using test_support::lines_starting;
using Lines = std::vector<std::string>;

// The exact line one successful chord key-up writes; tests compare whole captured chord_release
// lines against it, so any field change must be made here too.
const std::string kReleasedOk =
    "chord_release result=ok error_domain=none error_code=none reason=released retryable=false";
// The line a rejected key-up writes, produced here by FakeChordKeys.failing_ups; it reports the
// failure as retryable.
const std::string kReleasedErr =
    "chord_release result=err error_domain=send_input error_code=release_failed reason=backend_rejected "
    "retryable=true";

// The three-key chord used as the held chord in every test; its debug_text forms the expected
// "down"/"up" key event strings.
const KeyChord kTeardownChord{{KeyCode::left_control, KeyCode::left_alt, KeyCode::space}};

// The process-wide link state reset around each test, the voice-stop hook counted, and the
// chord lines captured.
class TeardownTest : public ::testing::Test {
 protected:
  // The resets run before the hook registration so no test sees flags, ownership or phases left
  // behind by a previous test.
  TeardownTest() {
    reset_link_state_for_tests();
    reset_remote_voice_flags_for_tests();
    // The hook captures this, so it must be unregistered in the destructor before the fixture's
    // members are destroyed.
    model::register_audio_listener(std::make_shared<const model::VoiceSessionEndHook>([this] { ++stop_hooks_; }));
  }
  ~TeardownTest() override {
    // Clearing the listener first keeps any later voice stop from calling into a fixture that is
    // being destroyed.
    model::register_audio_listener(nullptr);
    reset_link_state_for_tests();
    reset_remote_voice_flags_for_tests();
  }

  // Keeps only chord_release lines so that other link log output cannot disturb the exact
  // comparisons.
  Lines chord_lines() { return lines_starting(log_.lines(), "chord_release"); }
  // Gives the teardown code raw pointers to the fixture's fakes; the fixture keeps ownership and
  // outlives every call.
  TeardownHandles handles() { return {audio_.get(), &keys_}; }
  // Tests call the code under test on this thread, so this is the id under which it claims the
  // microphone and records its phase.
  static OsThreadId self() { return current_os_thread_id(); }

  // Atomic because the end hook runs on whatever thread triggers the voice stop.
  std::atomic<int> stop_hooks_{0};
  FakeChordKeys keys_;
  std::shared_ptr<FakeAudioWorker> audio_ = std::make_shared<FakeAudioWorker>();
  LinkLogCaptureForTests log_;
};

// --- the chord --------------------------------------------------------------------------------

TEST_F(TeardownTest, ReleaseKeysTheChordUpAndClearsTheRemoteVoiceFlags) {
  // All three voice flags are raised first so the release is seen clearing each of them, not only
  // the chord.
  std::optional<KeyChord> held = kTeardownChord;
  remote_voice_flags().t1_remote = true;
  set_t1q5_voice_active(true);
  set_voice_key_guard(true);

  release_held_chord(&keys_, held);
  EXPECT_FALSE(held);
  EXPECT_EQ(keys_.events, Lines{"up " + model::debug_text(kTeardownChord)});
  EXPECT_EQ(chord_lines(), Lines{kReleasedOk});
  EXPECT_FALSE(remote_voice_flags().t1_remote);
  EXPECT_FALSE(remote_voice_flags().t1q5_voice_active);
  EXPECT_EQ(remote_voice_flags().t1q5_voice_active_changes, 2u);  // on, then off
  EXPECT_FALSE(voice_key_suppressor_state().voice_key_guard);
}

TEST_F(TeardownTest, ReleaseWithoutAChordWritesNoLineButClearsTheFlags) {
  std::optional<KeyChord> held;
  remote_voice_flags().t1_remote = true;
  release_held_chord(&keys_, held);
  // A null key sender together with no chord is accepted too and must neither touch the fake nor
  // log.
  release_held_chord(nullptr, held);
  EXPECT_TRUE(keys_.events.empty());
  EXPECT_TRUE(chord_lines().empty());
  EXPECT_FALSE(remote_voice_flags().t1_remote);
  // Zero changes shows that clearing a flag that was never set is not counted as a change.
  EXPECT_EQ(remote_voice_flags().t1q5_voice_active_changes, 0u);  // it was not set
}

TEST_F(TeardownTest, AnotherRemotesMicrophoneKeepsTheSuppressorOnButTheChordIsReleased) {
  // Another thread's claim makes this worker a non-owner: the release must leave the suppressor
  // guard on, yet still release its own chord.
  ASSERT_TRUE(microphone_ownership().claim(self() + 1));
  set_voice_key_guard(true);
  std::optional<KeyChord> held = kTeardownChord;
  release_held_chord(&keys_, held);
  EXPECT_TRUE(voice_key_suppressor_state().voice_key_guard);
  EXPECT_FALSE(held);
}

// Decision: a chord stays recorded as held until its key-up has succeeded.
TEST_F(TeardownTest, AFailedKeyUpKeepsTheChordHeldForTheNextRelease) {
  std::optional<KeyChord> held = kTeardownChord;
  // One failing key-up: the first release logs the error line and keeps the chord held, and the
  // second release succeeds.
  keys_.failing_ups = 1;
  release_held_chord(&keys_, held);
  EXPECT_EQ(held, kTeardownChord);
  EXPECT_EQ(chord_lines(), Lines{kReleasedErr});
  // The voice-active flag is cleared even when the key-up fails.
  EXPECT_FALSE(remote_voice_flags().t1q5_voice_active);

  release_held_chord(&keys_, held);
  EXPECT_FALSE(held);
  EXPECT_EQ(chord_lines(), (Lines{kReleasedErr, kReleasedOk}));
  // Two up events in total, one rejected and one accepted; no down is ever sent.
  EXPECT_EQ(keys_.events.size(), 2u);
}

// Decision: a key-down that fails part-way is undone at once.
TEST_F(TeardownTest, AFailedKeyDownIsUndoneAtOnce) {
  struct Case {
    const char* name;
    int failing_ups;
    bool still_held;
  };
  // With failing_ups 0 the compensating key-up clears held; with 1 it fails as well, so held keeps
  // the chord for a later release.
  const Case cases[] = {{"undone", 0, false}, {"undo fails too", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChordKeys keys;
    keys.fail_down = true;
    keys.failing_ups = c.failing_ups;
    std::optional<KeyChord> held;
    auto pressed = press_held_chord(keys, kTeardownChord, held);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().display_text(), "SendInput failed: down");
    const std::string text = model::debug_text(kTeardownChord);
    // A down that fails is followed at once by an up of the same chord, in that order.
    EXPECT_EQ(keys.events, (Lines{"down " + text, "up " + text}));
    EXPECT_EQ(held.has_value(), c.still_held);
  }

  FakeChordKeys keys;
  std::optional<KeyChord> held;
  // Without fail_down the press succeeds and records the chord as held.
  ASSERT_TRUE(press_held_chord(keys, kTeardownChord, held));
  EXPECT_EQ(held, kTeardownChord);
}

// Decision: the voice stop releases whatever was pressed, also a chord a failed key-up left.
TEST_F(TeardownTest, VoiceStopReleasesAChordLeftFromAFailedRelease) {
  WorkerLink link;
  ConnectionSession session;
  link.held_chord = kTeardownChord;
  keys_.failing_ups = 1;
  // This leaves the chord recorded as held, the state the voice stop below must clean up.
  release_held_chord(&keys_, link.held_chord);
  ASSERT_TRUE(link.held_chord);
  // No mic close is requested and no error text is given, yet the stop still releases the leftover
  // chord.
  voice_stop_step(link, session, handles(), false, 0, std::nullopt);
  EXPECT_FALSE(link.held_chord);
  EXPECT_EQ(chord_lines(), (Lines{kReleasedErr, kReleasedOk}));
}

// --- the voice stop ---------------------------------------------------------------------------

TEST_F(TeardownTest, VoiceStopReturnsToReadyWithCapabilitiesAndToFailedWithout) {
  for (const bool with_caps : {true, false}) {
    SCOPED_TRACE(with_caps);
    WorkerLink link;
    // Non-zero samples and a streaming voice state let the test see the stop reset both.
    link.stream_samples = 320;
    link.voice.state = model::VoiceSessionState::streaming;
    ConnectionSession session;
    // Whether capabilities are present decides the phase after the stop: ready with them, failed
    // without.
    if (with_caps) session.record.capabilities = model::AtvvCapabilities{.version = 0x0100};
    session.record.phase = ConnectionPhase::streaming;
    session.record.voice_state = model::VoiceSessionState::streaming;
    // This thread claims the microphone so the stop is the owner's and runs both the end hook and
    // the audio interrupt.
    ASSERT_TRUE(microphone_ownership().claim(self()));

    voice_stop_step(link, session, handles(), true, 3, "音频中断");
    const auto r = session.image();
    EXPECT_EQ(r.phase, with_caps ? ConnectionPhase::ready : ConnectionPhase::failed);
    EXPECT_EQ(r.voice_state, model::VoiceSessionState::idle);
    EXPECT_EQ(r.last_error, "音频中断");
    // The phase registry entry for this thread follows the session's new phase.
    EXPECT_EQ(phase_registry_snapshot().at(self()), r.phase);
    EXPECT_EQ(link.voice.state, model::VoiceSessionState::idle);
    EXPECT_EQ(link.stream_samples, 0u);
    // The stop releases ownership, which is why the next loop iteration can claim it again.
    EXPECT_FALSE(microphone_ownership().owner());
  }
  // One hook call and one interrupt per iteration, over two iterations.
  EXPECT_EQ(stop_hooks_, 2);
  EXPECT_EQ(audio_->interrupts, 2);
}

TEST_F(TeardownTest, VoiceStopLeavesAnotherRemotesStreamAlone) {
  const OsThreadId other = self() + 1;
  ASSERT_TRUE(microphone_ownership().claim(other));
  WorkerLink link;
  ConnectionSession session;
  link.held_chord = kTeardownChord;
  voice_stop_step(link, session, handles(), false, 0, std::nullopt);
  EXPECT_FALSE(link.held_chord);  // the chord is this worker's
  // The end hook and the audio interrupt run only for the worker that owns the microphone.
  EXPECT_EQ(stop_hooks_, 0);
  EXPECT_EQ(audio_->interrupts, 0);
  EXPECT_EQ(microphone_ownership().owner(), other);
}

TEST_F(TeardownTest, VoiceStopSendsMicCloseOnlyWhenAskedWithASessionAndCapabilities) {
  // LinkHarness connects a simulated remote; its write log shows what reached the ATVV transmit
  // characteristic.
  test_support::LinkHarness h;
  ASSERT_TRUE(h.connect());
  WorkerLink link;
  link.gatt = std::move(h.slot);
  ConnectionSession session;

  voice_stop_step(link, session, handles(), true, 5, std::nullopt);  // capabilities unknown
  link.voice.capabilities = model::AtvvCapabilities{.version = 0x0100};
  voice_stop_step(link, session, handles(), false, 5, std::nullopt);  // not asked
  voice_stop_step(link, session, handles(), true, 5, std::nullopt);
  // Of the three stops, only the last one (asked, and with capabilities) writes anything.
  const auto writes = h.sim().writes("rc1", winport::kAtvvTransmitUuid);
  ASSERT_EQ(writes.size(), 2u);  // GET_CAPS, then the one MIC_CLOSE
  EXPECT_EQ(writes[1].bytes, (std::vector<std::uint8_t>{0x0D, 0x05}));
  // Tears down at the end so the harness finishes with the link closed.
  ASSERT_TRUE(session_teardown(link, handles()));
}

// --- the teardown -----------------------------------------------------------------------------

TEST_F(TeardownTest, TeardownCollectsEveryFailureAndKeepsTheSessionForTheNextOne) {
  test_support::LinkHarness h;
  ASSERT_TRUE(h.connect());
  WorkerLink link;
  link.gatt = std::move(h.slot);
  link.epoch = h.epoch;
  link.held_chord = kTeardownChord;
  link.voice.capabilities = model::AtvvCapabilities{.version = 0x0100};
  ASSERT_TRUE(microphone_ownership().claim(self()));
  // The audio interrupt fails with a timeout and the simulated GATT service close fails, so
  // teardown has two failures to collect.
  audio_->interrupt_error = model::PlatformError::wasapi_timeout();
  ASSERT_TRUE(h.sim().add_rule(
      winport::OpRule::failing("GattDeviceService.Close", winport::SimFailure::hresult_code(winport::kEFail))));

  auto torn = session_teardown(link, handles());
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind(), model::PlatformErrorKind::ble_cleanup_failed);
  const std::string close_text = "关闭 GATT service：" + winport::win_error(winport::kEFail).text();
  // The two errors are joined in order, audio first and then the service close, behind the
  // cleanup-failure prefix.
  EXPECT_EQ(torn.error().display_text(), "BLE cleanup failed: 音频中断：WASAPI operation timed out；" + close_text);
  // The epoch advances by one per teardown, failed or not, as h.epoch + 2 after the second
  // teardown shows.
  EXPECT_EQ(link.epoch, h.epoch + 1);
  EXPECT_TRUE(link.gatt);  // kept for the next teardown
  // Chord, capabilities and ownership are cleared despite the failures; only the GATT handle is
  // kept.
  EXPECT_FALSE(link.held_chord);
  EXPECT_FALSE(link.voice.capabilities);
  EXPECT_FALSE(microphone_ownership().owner());
  EXPECT_EQ(stop_hooks_, 1);

  // With the failing rule and the interrupt error removed, the retry succeeds, drops the handle
  // and leaves nothing open in the simulator.
  h.sim().clear_rules();
  audio_->interrupt_error.reset();
  ASSERT_TRUE(session_teardown(link, handles()));
  EXPECT_FALSE(link.gatt);
  EXPECT_EQ(link.epoch, h.epoch + 2);
  test_support::expect_nothing_open(h.sim());
}

TEST_F(TeardownTest, TeardownGivesUpTheWaitingPlaceAndLeavesOtherOwnersAlone) {
  const OsThreadId other = self() + 1;
  ASSERT_TRUE(microphone_ownership().claim(other));
  // The refused claim puts this thread on the waiting list, and teardown must remove that entry.
  ASSERT_FALSE(microphone_ownership().claim(self()));  // now waiting
  WorkerLink link;
  ASSERT_TRUE(session_teardown(link, handles()));
  EXPECT_EQ(microphone_ownership().owner(), other);
  EXPECT_TRUE(microphone_ownership().waiters().empty());
  // No owner stop runs, because this worker never held the microphone.
  EXPECT_EQ(stop_hooks_, 0);
  EXPECT_EQ(audio_->interrupts, 0);
}

// --- the cleanup-failure rule -------------------------------------------------------------------

TEST_F(TeardownTest, CleanupFailureReschedulesWithATargetAndFailsTheLinkWithout) {
  const auto failure = model::PlatformError::ble_cleanup_failed("关闭蓝牙设备：x");
  base::ManualClock clock;

  ConnectionSession session;
  // A known remote model lets the failing branch below show that the model is reset to unknown.
  session.record.remote_model = model::RemoteModel::rc001;
  ReconnectState reconnect;
  // With true the rule schedules a reconnect: attempt one, due two seconds after the manual
  // clock's now.
  apply_cleanup_failure_rule(session, true, reconnect, clock, failure);
  EXPECT_EQ(session.image().phase, ConnectionPhase::reconnecting);
  EXPECT_EQ(session.image().last_error,
            "BLE cleanup failed: 关闭蓝牙设备：x；旧会话清理失败，将继续重试并再次清理；将在 2 秒后进行第 1 次重连");
  EXPECT_EQ(reconnect.deadline, clock.now() + std::chrono::seconds(2));

  // With false the other branch runs: the deadline is dropped, the phase becomes failed, and the
  // attempt counter and model are reset.
  apply_cleanup_failure_rule(session, false, reconnect, clock, failure);
  const auto r = session.image();
  EXPECT_FALSE(reconnect.deadline);
  EXPECT_EQ(r.phase, ConnectionPhase::failed);
  EXPECT_EQ(r.last_error, "BLE cleanup failed: 关闭蓝牙设备：x");
  EXPECT_EQ(r.remote_model, model::RemoteModel::unknown);
  EXPECT_EQ(r.reconnect_attempt, 0u);
  EXPECT_EQ(phase_registry_snapshot().at(self()), ConnectionPhase::failed);
}

}  // namespace
}  // namespace quelto::windows
