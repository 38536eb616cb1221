#pragma once
// Helpers of the BLE worker tests: a worker on its own thread against a simulated world on a
// ManualClock, with a radio cycle that answers as told, fakes of the audio worker and of the
// chord keys, and waits for what the worker publishes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "quelto-windows/audio/audio_worker.h"
#include "quelto-windows/ble/ble_worker.h"
#include "quelto-windows/ble/ble_worker_thread.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/ble/session_teardown.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/tests/ble_link_test_support.h"

namespace quelto::windows::test_support {

// An audio worker that records the voice requests and answers them as told.
class FakeAudioWorker final : public AudioWorker {
 public:
  model::AudioSnapshot snapshot() const override { return {}; }
  AudioResult<std::vector<model::AudioEndpointEntry>> wasapi_list_output_endpoints() override { return unused(); }
  AudioResult<model::AudioSnapshot> wasapi_select_output_endpoint(std::string) override { return unused(); }
  AudioResult<model::AudioSnapshot> wasapi_restore_output_endpoint(std::string, std::string) override {
    return unused();
  }
  AudioResult<model::AudioSnapshot> wasapi_begin_session(std::uint64_t generation) override {
    std::lock_guard lock(mutex);
    begins.push_back(generation);
    if (begin_error) return base::fail(*begin_error);
    return model::AudioSnapshot{};
  }
  AudioResult<void> wasapi_push_pcm(std::vector<std::int16_t> samples, std::uint64_t) override {
    std::lock_guard lock(mutex);
    if (push_error) return base::fail(*push_error);
    pushed_samples += samples.size();
    ++pushes;
    return {};
  }
  AudioResult<model::AudioSnapshot> wasapi_finish_session(std::uint64_t generation) override {
    std::lock_guard lock(mutex);
    finishes.push_back(generation);
    if (finish_error) return base::fail(*finish_error);
    return model::AudioSnapshot{};
  }
  AudioResult<model::AudioSnapshot> wasapi_interrupt_session() override {
    ++interrupts;
    if (interrupt_error) return base::fail(*interrupt_error);
    return model::AudioSnapshot{};
  }
  std::optional<std::string> wasapi_stream_failed() const override {
    std::lock_guard lock(mutex);
    return stream_failed;
  }
  void stop_wasapi_worker() override {}
  bool begins_empty() const {
    std::lock_guard lock(mutex);
    return begins.empty();
  }

  std::atomic<int> interrupts{0};
  std::optional<model::PlatformError> interrupt_error;
  mutable std::mutex mutex;
  std::vector<std::uint64_t> begins;
  std::vector<std::uint64_t> finishes;
  std::uint64_t pushes = 0;
  std::uint64_t pushed_samples = 0;
  std::optional<model::PlatformError> begin_error;
  std::optional<model::PlatformError> push_error;
  std::optional<model::PlatformError> finish_error;
  std::optional<std::string> stream_failed;

 private:
  static base::Unexpected<model::PlatformError> unused() {
    ADD_FAILURE() << "the link used an audio request it has no business with";
    return base::fail(model::PlatformError::wasapi_worker_unavailable());
  }
};

// Chord keys that record what was pressed and released and fail as told.
class FakeChordKeys final : public ChordKeys {
 public:
  base::Expected<void, model::PlatformError> send_key_down(const model::KeyChord& chord) override {
    std::lock_guard lock(mutex);
    events.push_back("down " + model::debug_text(chord));
    if (fail_down) return base::fail(model::PlatformError::send_input_failed("down"));
    return {};
  }
  base::Expected<void, model::PlatformError> send_key_up(const model::KeyChord& chord) override {
    std::lock_guard lock(mutex);
    events.push_back("up " + model::debug_text(chord));
    if (failing_ups > 0) {
      --failing_ups;
      return base::fail(model::PlatformError::send_input_failed("up"));
    }
    return {};
  }
  base::Expected<void, model::PlatformError> send_single_key_up(model::KeyCode key) override {
    std::lock_guard lock(mutex);
    events.push_back("up " + std::string(model::wire_name(key)));
    return {};
  }

  std::mutex mutex;
  std::vector<std::string> events;
  bool fail_down = false;
  int failing_ups = 0;
};

// A worker thread on a simulated world with one RC001 remote ("rc1"), on a ManualClock.
class WorkerHarness {
 public:
  explicit WorkerHarness(std::string_view scenario = kRc001Scenario) : world(scenario) {
    reset_link_state_for_tests();
    reset_remote_voice_flags_for_tests();
  }
  ~WorkerHarness() {
    sim().release_all();
    worker.reset();
    // Battery readers are detached and wait on this clock: let them end first.
    EXPECT_TRUE(base::wait_for_live_named_threads("quelto-battery", 0));
    world.settle();
    reset_link_state_for_tests();
    reset_remote_voice_flags_for_tests();
  }
  WorkerHarness(const WorkerHarness&) = delete;
  WorkerHarness& operator=(const WorkerHarness&) = delete;

  void start() {
    BleWorkerEnv env;
    env.world = world.world.get();
    env.clock = &world.clock;
    env.radio_cycle = [this] {
      ++radio_cycles;
      return radio_result;
    };
    env.voice = VoiceStartSteps{
        .start_hook = [this] { return typing.load(); },
        .read_consent = [this] {
          std::lock_guard lock(steps_mutex);
          return consent;
        },
        .activate_ime = [] { return std::optional<std::string>(); },
        .wait_prefix = [this] {
          std::lock_guard lock(steps_mutex);
          if (prefix_results.empty()) return VoicePrefixResult::ready;
          const VoicePrefixResult r = prefix_results.front();
          prefix_results.erase(prefix_results.begin());
          return r;
        },
        .pause = [](base::Clock::Duration) {}};
    worker = start_ble_worker(
        BleWorkerHandles{.audio = audio,
                         .voice_usage = usage,
                         .chord_keys = real_keys ? real_keys : std::shared_ptr<ChordKeys>(keys),
                         .voice_hold_hotkey = hotkey},
        env);
  }

  winport::BleSim& sim() { return world.sim(); }
  std::string device_id(std::string_view remote = "rc1") { return *sim().device_id(remote); }
  ConnectionSessionRecord record() const { return worker->session()->image(); }
  model::ConnectionPhase phase() const { return record().phase; }

  bool send(WorkerMessage message) {
    WorkerSender sender = worker->sender();
    return sender.send(std::move(message));
  }

  SessionReply connect(std::optional<std::string> id = std::nullopt) {
    auto [reply, answer] = base::channel<SessionReply>(world.clock, 1);
    EXPECT_TRUE(send(ConnectMessage{id ? *id : device_id(), std::move(reply)}));
    auto r = answer.recv();
    if (!r) return base::fail(model::PlatformError::ble_worker_unavailable());
    return std::move(*r);
  }
  SessionReply disconnect() {
    auto [reply, answer] = base::channel<SessionReply>(world.clock, 1);
    EXPECT_TRUE(send(DisconnectMessage{std::move(reply)}));
    auto r = answer.recv();
    if (!r) return base::fail(model::PlatformError::ble_worker_unavailable());
    return std::move(*r);
  }
  ConnectionSessionRecord restore_saved(std::optional<std::string> id = std::nullopt) {
    auto [reply, answer] = base::channel<ConnectionSessionRecord>(world.clock, 1);
    EXPECT_TRUE(send(RestoreSavedMessage{id ? *id : device_id(), std::move(reply)}));
    auto r = answer.recv();
    return r ? *r : ConnectionSessionRecord{};
  }

  // Connects and waits for the remote's capability reply.
  void connect_ready() {
    auto r = connect();
    ASSERT_TRUE(r) << r.error().display_text();
    ASSERT_TRUE(wait_phase(model::ConnectionPhase::ready));
  }

  bool wait_phase(model::ConnectionPhase p) {
    world.settle();
    const bool reached = quelto::testing::eventually([&] { return phase() == p; });
    if (!reached) ADD_FAILURE() << "phase " << model::wire_name(phase()) << ", waited for " << model::wire_name(p);
    return reached;
  }
  bool wait_line(std::string_view prefix, std::size_t count = 1) {
    const bool seen = quelto::testing::eventually([&] { return lines(prefix).size() >= count; });
    if (!seen) ADD_FAILURE() << "no line " << prefix;
    return seen;
  }
  // Advances the clock, lets the world catch up and returns once the worker has handled
  // the new time: it sleeps on the clock again, with every deadline due by then handled
  // (a message sent next cannot overtake one). Deadlines are absolute, so the worker sees
  // the new time whether or not it waits yet; a test advances only after it saw the effect
  // of its previous step (which is when the worker has armed its deadlines).
  void advance(base::Clock::Duration d) {
    world.clock.advance(d);
    world.settle();
    EXPECT_TRUE(world.clock.wait_for_sleeper(kBleWorkerThreadName, quelto::testing::kPatience)) << "the worker never slept again";
  }

  // Returns once the worker has handled everything sent to it before: a reading no
  // connection has made goes through the channel behind them and is logged as ignored.
  void sync() {
    world.settle();
    const std::size_t before = lines(kIgnoredBattery).size();
    ASSERT_TRUE(send(BatteryLevelMessage{~std::uint64_t{0}, false, 0}));
    ASSERT_TRUE(wait_line(kIgnoredBattery, before + 1));
  }
  static constexpr std::string_view kIgnoredBattery = "remote_battery phase=apply result=ignored";

  std::vector<std::string> lines(std::string_view prefix = "") const { return lines_starting(log.lines(), prefix); }

  LinkLogCaptureForTests log;
  quelto::testing::ManualWorld world;
  std::shared_ptr<FakeAudioWorker> audio = std::make_shared<FakeAudioWorker>();
  std::shared_ptr<FakeChordKeys> keys = std::make_shared<FakeChordKeys>();
  std::shared_ptr<ChordKeys> real_keys;  // set: used instead of `keys`
  std::shared_ptr<VoiceHoldHotkeyCell> hotkey = std::make_shared<VoiceHoldHotkeyCell>();
  std::shared_ptr<VoiceUsage> usage = std::make_shared<VoiceUsage>();
  // What the fake voice-start steps answer.
  std::atomic<bool> typing{true};
  std::mutex steps_mutex;
  WetypeMicObservation consent;
  std::vector<VoicePrefixResult> prefix_results;  // answered in order, then ready
  std::atomic<int> radio_cycles{0};
  base::Expected<void, std::string> radio_result;
  std::shared_ptr<BleWorkerHandle> worker;
};

}  // namespace quelto::windows::test_support
