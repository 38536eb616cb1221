// The platform object: the start and release order of its components (recording fakes),
// the voice-key suppressor's start and release, the shutdown sequence, the hook slots and
// the debug rendering.

#include "quelto-windows/platform/windows_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelto-model/voice_session_hooks.h"
#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/link/voice_key_state.h"

namespace quelto::windows {
namespace {

using ::testing::ElementsAre;

// Everything the fakes do, in order.
class Journal {
 public:
  // Locked because components may record from other threads, such as the voice-key suppressor's
  // body.
  void add(std::string event) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(event));
  }
  // Returns a copy taken under the lock, so callers compare a stable snapshot.
  std::vector<std::string> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  // Mutable so the const events() can still lock it.
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

// Records its start at construction and its release at destruction.
class Recorded {
 public:
  // The journal's order of starts and releases is the order in which fakes are constructed and
  // destroyed.
  Recorded(std::shared_ptr<Journal> journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {
    journal_->add("start " + name_);
  }
  virtual ~Recorded() { journal_->add("release " + name_); }

 protected:
  std::shared_ptr<Journal> journal_;
  std::string name_;
};

// Only snapshot() carries data: a ready phase and an endpoint name for the debug rendering; every
// WASAPI call fails.
class FakeAudio final : public AudioWorker, Recorded {
 public:
  FakeAudio(std::shared_ptr<Journal> j, std::string name) : Recorded(std::move(j), std::move(name)) {}
  model::AudioSnapshot snapshot() const override {
    model::AudioSnapshot s;
    s.phase = model::AudioPhase::ready;
    s.selected_endpoint_name = "CABLE Input (VB-Audio Virtual Cable)";
    return s;
  }
  // Nothing here asks the worker for anything else.
  AudioResult<std::vector<model::AudioEndpointEntry>> wasapi_list_output_endpoints() override { return unused(); }
  AudioResult<model::AudioSnapshot> wasapi_select_output_endpoint(std::string) override { return unused(); }
  AudioResult<model::AudioSnapshot> wasapi_restore_output_endpoint(std::string, std::string) override {
    return unused();
  }
  AudioResult<model::AudioSnapshot> wasapi_begin_session(std::uint64_t) override { return unused(); }
  AudioResult<void> wasapi_push_pcm(std::vector<std::int16_t>, std::uint64_t) override { return unused(); }
  AudioResult<model::AudioSnapshot> wasapi_finish_session(std::uint64_t) override { return unused(); }
  AudioResult<model::AudioSnapshot> wasapi_interrupt_session() override { return unused(); }
  std::optional<std::string> wasapi_stream_failed() const override { return std::nullopt; }
  void stop_wasapi_worker() override {}

 private:
  // Shared failure, wasapi_worker_unavailable, for every worker call the tests never make.
  static base::Unexpected<model::PlatformError> unused() {
    return base::fail(model::PlatformError::wasapi_worker_unavailable());
  }
};

// Counts executed shortcuts and reports the count as submitted_batches, so two engines each
// running one shortcut show 2.
class FakeSendInput final : public SendInputBackend, Recorded {
 public:
  FakeSendInput(std::shared_ptr<Journal> j, std::string name) : Recorded(std::move(j), std::move(name)) {}
  model::SendInputStatus send_input_status_snapshot() const override {
    model::SendInputStatus s;
    s.available = true;
    s.submitted_batches = shortcuts_;
    return s;
  }
  PlatformResult<model::SendInputStatus> execute_shortcut(std::vector<model::KeyCode>) override {
    ++shortcuts_;
    return send_input_status_snapshot();
  }

 private:
  std::uint64_t shortcuts_ = 0;
};

class FakeEngine final : public ButtonMappingEngine, Recorded {
 public:
  // Named xiaomi_engine or g10_engine from start.xiaomi; keeps the EngineStart so tests can check
  // what each engine was handed.
  FakeEngine(std::shared_ptr<Journal> j, const EngineStart& start)
      : Recorded(std::move(j), start.xiaomi ? "xiaomi_engine" : "g10_engine"), start_(start) {}
  EngineStart start_;
};

class FakeGate final : public KeyGate, Recorded {
 public:
  FakeGate(std::shared_ptr<Journal> j, std::string name) : Recorded(std::move(j), std::move(name)) {}
};

// Logs wake_all, release_at_exit and the shutdown budget in whole milliseconds (5 s logs "5000
// ms"); fail_shutdown makes shutdown return ble_timeout.
class FakePool final : public ConnectionPool, Recorded {
 public:
  FakePool(std::shared_ptr<Journal> j, const PoolStart& start) : Recorded(std::move(j), "connection_pool"), start_(start) {}
  model::ConnectionSnapshot active_connection() const override {
    model::ConnectionSnapshot s;
    s.phase = model::ConnectionPhase::ready;
    s.remote_model = model::RemoteModel::rc001;
    return s;
  }
  void wake_all() override { journal_->add("wake_all"); }
  void release_at_exit() override { journal_->add("release_at_exit connection_pool"); }
  PlatformResult<void> shutdown(std::chrono::nanoseconds budget) override {
    journal_->add("pool shutdown " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()) +
                  " ms");
    if (fail_shutdown) return base::fail(model::PlatformError::ble_timeout());
    return {};
  }
  PoolStart start_;
  bool fail_shutdown = false;
};

class FakeRawInput final : public RawInputListener, Recorded {
 public:
  // Like the real listener, it keeps only the engine's command channel, not the engine.
  FakeRawInput(std::shared_ptr<Journal> j, std::shared_ptr<RawInputStatusCell> status,
               const std::shared_ptr<ButtonMappingEngine>& engine)
      : Recorded(std::move(j), "raw_input"), status_(std::move(status)), had_engine_(engine != nullptr) {}
  // Both calls report the status cell's current value without changing it.
  PlatformResult<model::RawInputStatus> start_listener() override { return status_->get(); }
  PlatformResult<model::RawInputStatus> stop_listener() override { return status_->get(); }
  std::shared_ptr<RawInputStatusCell> status_;
  bool had_engine_;
};

class FakeHelper final : public KeyHelperController, Recorded {
 public:
  FakeHelper(std::shared_ptr<Journal> j, std::string name) : Recorded(std::move(j), std::move(name)) {}
  model::KeyHelperStatus status() const override { return {}; }
  // Logs "stop <name>", kept separate from the "release" entry written at destruction.
  void stop() override { journal_->add("stop " + name_); }
};

class WindowsPlatformTest : public ::testing::Test {
 protected:
  // The voice-key state and the Q5 exiting flag are process-wide, and shutdown sets the flag, so
  // both are reset before and after each test.
  void SetUp() override {
    reset_voice_key_state_for_tests();
    reset_q5_exiting_for_tests();
  }
  void TearDown() override {
    reset_voice_key_state_for_tests();
    reset_q5_exiting_for_tests();
  }

  // Starters whose every component records itself in the journal.
  PlatformStarters recording_starters() {
    PlatformStarters s;
    // Power throttling is refused, yet the first test's journal shows every later component still
    // starting.
    s.disable_power_throttling = [j = journal] {
      j->add("disable_power_throttling");
      return PlatformResult<void>(base::fail(model::PlatformError::windows_api("refused")));
    };
    s.start_wasapi_worker = [j = journal] { return std::make_shared<FakeAudio>(j, "audio"); };
    s.create_send_input = [j = journal] { return std::make_shared<FakeSendInput>(j, "send_input"); };
    s.start_button_mapping_engine = [j = journal](const EngineStart& e) { return std::make_shared<FakeEngine>(j, e); };
    // The body reports thread id 4242 through the sender, which becomes the suppressor's
    // thread_id().
    s.voice_key_suppressor_body = [j = journal](base::Sender<std::uint32_t> id) {
      j->add("start voice_key_suppressor");
      id.send(4242);
    };
    s.start_key_gate = [j = journal] { return std::make_shared<FakeGate>(j, "key_gate"); };
    // Stores the pool in the fixture so tests can set fail_shutdown and read start_; that
    // reference keeps it alive until a test resets it.
    s.create_connection_pool = [this](const PoolStart& p) {
      pool = std::make_shared<FakePool>(journal, p);
      return pool;
    };
    s.create_raw_input_listener = [j = journal](std::shared_ptr<RawInputStatusCell> status,
                                                std::shared_ptr<ButtonMappingEngine> engine) {
      return std::make_shared<FakeRawInput>(j, std::move(status), engine);
    };
    // The shared counter makes the first helper enhanced_keys_helper and each later one
    // g10_keys_helper.
    s.new_helper_controller = [j = journal, n = std::make_shared<int>(0)] {
      return std::make_shared<FakeHelper>(j, (*n)++ == 0 ? "enhanced_keys_helper" : "g10_keys_helper");
    };
    return s;
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakePool> pool;
};

TEST_F(WindowsPlatformTest, StartsComponentsInOrderAndReleasesThemInFieldOrder) {
  auto platform = start_windows_platform(recording_starters());
  EXPECT_THAT(journal->events(),
              ElementsAre("disable_power_throttling", "start audio", "start send_input", "start xiaomi_engine",
                          "start g10_engine", "start voice_key_suppressor", "start key_gate", "start connection_pool",
                          "start raw_input", "start enhanced_keys_helper", "start g10_keys_helper"));

  // What each component was handed.
  auto* xiaomi = dynamic_cast<FakeEngine*>(platform->xiaomi_engine.get());
  auto* g10 = dynamic_cast<FakeEngine*>(platform->g10_engine.get());
  ASSERT_NE(xiaomi, nullptr);
  ASSERT_NE(g10, nullptr);
  // The Xiaomi engine shares the platform's raw-input status cell; the G10 engine gets its own
  // cell and the shared send-input backend.
  EXPECT_EQ(xiaomi->start_.status, platform->raw_input_status);
  EXPECT_NE(g10->start_.status, platform->raw_input_status) << "the G10 engine gets a private status cell";
  EXPECT_EQ(g10->start_.send_input, platform->send_input);
  // Each engine has its runner of bound actions over the platform's backend.
  for (FakeEngine* engine : {xiaomi, g10}) {
    // Each engine's runner executes one shortcut through the platform's backend, giving the count
    // of 2 checked below.
    ASSERT_TRUE(engine->start_.runner.run_shortcut);
    EXPECT_TRUE(engine->start_.runner.run_shortcut(model::KeyChord{{model::KeyCode::a}}));
  }
  EXPECT_EQ(platform->send_input->send_input_status_snapshot().submitted_batches, 2u);
  EXPECT_EQ(pool->start_.audio, platform->audio);
  EXPECT_EQ(pool->start_.voice_hold_hotkey, platform->voice_hold_hotkey);
  // 4242 is the id the recording suppressor body sent.
  EXPECT_EQ(platform->voice_key_suppressor->thread_id(), 4242u);
  EXPECT_FALSE(platform->raw_input_manual_stop->load());
  auto* raw_input = dynamic_cast<FakeRawInput*>(platform->raw_input.get());
  ASSERT_NE(raw_input, nullptr);
  EXPECT_EQ(raw_input->status_, platform->raw_input_status);
  EXPECT_TRUE(raw_input->had_engine_);

  // The wake callback holds the pool for the rest of the process; release the slot so the
  // pool's release is observable here.
  journal->clear();
  pool.reset();
  reset_voice_key_state_for_tests();
  platform.reset();
  // Releases follow the platform's field order, not the reverse of start: helpers, engines, key
  // gate, pool (release_at_exit first), audio, raw input, then send input.
  EXPECT_THAT(journal->events(),
              ElementsAre("release enhanced_keys_helper", "release g10_keys_helper", "release xiaomi_engine",
                          "release g10_engine", "release key_gate", "release_at_exit connection_pool",
                          "release connection_pool", "release audio",
                          "release raw_input", "release send_input"));
}

TEST_F(WindowsPlatformTest, WithNoComponentsTheCellsStillWork) {
  // With no starters every component is null, yet the shared cells exist and the suppressor has no
  // thread, reporting id 0.
  auto platform = start_windows_platform(PlatformStarters{});
  EXPECT_EQ(platform->audio, nullptr);
  EXPECT_EQ(platform->connection_pool, nullptr);
  EXPECT_FALSE(platform->voice_key_suppressor->has_thread());
  EXPECT_EQ(platform->voice_key_suppressor->thread_id(), 0u);

  // Two sessions are recorded; the third count stays at UINT64_MAX rather than wrapping to 15999,
  // as a plain sum of 16000 and UINT64_MAX would.
  platform->record_voice_session(16000);
  platform->record_voice_session(UINT64_MAX);
  EXPECT_EQ(platform->voice_usage->counts(), (VoiceUsage::Counts{0, 2, UINT64_MAX}));

  // Shutdown with no pool succeeds and still sets the Q5 exiting flag.
  EXPECT_TRUE(platform->shutdown_backend(std::chrono::seconds(5)));
  EXPECT_TRUE(q5_exiting()) << "Q5 mapping stays refused after the shutdown";
}

// Shutdown stops the helpers in creation order, then hands the whole 5 s budget to the pool; the
// pool's error is returned, and the flag and components stay.
TEST_F(WindowsPlatformTest, ShutdownStopsHelpersThenGivesThePoolTheBudget) {
  auto platform = start_windows_platform(recording_starters());
  journal->clear();
  pool->fail_shutdown = true;
  auto result = platform->shutdown_backend(std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), model::PlatformError::ble_timeout());
  EXPECT_THAT(journal->events(),
              ElementsAre("stop enhanced_keys_helper", "stop g10_keys_helper", "pool shutdown 5000 ms"));
  EXPECT_TRUE(q5_exiting());
  // The components stay in place.
  EXPECT_NE(platform->connection_pool, nullptr);
  EXPECT_NE(platform->audio, nullptr);
  pool.reset();
}

TEST_F(WindowsPlatformTest, WakeCallbackReachesTheFirstPoolOnly) {
  auto first = start_windows_platform(recording_starters());
  auto first_pool = pool;
  auto second = start_windows_platform(recording_starters());
  journal->clear();
  // Two platforms exist, yet only one wake_all entry appears, so the callback reaches a single
  // pool.
  EXPECT_TRUE(run_wake_reconnect());
  EXPECT_THAT(journal->events(), ElementsAre("wake_all"));
  EXPECT_NE(pool, first_pool);
  pool.reset();
  first_pool.reset();
}

// 0x0012 is WM_QUIT; the body loops on its channel until that message arrives.
TEST_F(WindowsPlatformTest, SuppressorReleaseClearsItsStatePostsQuitAndJoins) {
  // A body that runs its loop until WM_QUIT is posted to it.
  auto quit = std::make_shared<base::Channel<std::uint32_t>>(base::unbounded_channel<std::uint32_t>(base::default_clock()));
  std::vector<std::pair<OsThreadId, std::uint32_t>> posted;
  // The post hook records each target and message, then forwards the message into the body's
  // channel.
  set_post_thread_message([&posted, quit](OsThreadId id, std::uint32_t message) {
    posted.emplace_back(id, message);
    return quit->sender.send(message);
  });
  auto suppressor = start_voice_key_suppressor([quit](base::Sender<std::uint32_t> id) {
    voice_key_suppressor_state().suppressor_active = true;
    id.send(77);
    while (auto m = quit->receiver.recv()) {
      if (*m == 0x0012) break;
    }
  });
  ASSERT_TRUE(suppressor->has_thread());
  EXPECT_EQ(suppressor->thread_id(), 77u);

  auto& state = voice_key_suppressor_state();
  // Guard and press state are set just before release so the release's clearing can be seen.
  state.voice_key_guard = true;
  state.press_state = kVoiceKeyPressSwallowed;
  suppressor.reset();  // joins: the body has ended
  // Exactly one post: WM_QUIT to thread 77, the id the body reported.
  EXPECT_THAT(posted, ElementsAre(std::pair<OsThreadId, std::uint32_t>{77, 0x0012}));
  EXPECT_FALSE(state.suppressor_active);
  EXPECT_FALSE(state.voice_key_guard);
  EXPECT_EQ(state.press_state, kVoiceKeyNoPress);
}

// Starting clears the voice-key guard, the link guard and the grace deadline; a body that sends no
// id leaves thread_id at 0 though the thread exists.
TEST_F(WindowsPlatformTest, SuppressorStartResetsTheGuardsAndAThreadWithoutIdGivesZero) {
  auto& state = voice_key_suppressor_state();
  state.voice_key_guard = true;
  state.link_guard = true;
  state.voice_key_grace_until = 123;
  auto suppressor = start_voice_key_suppressor([](base::Sender<std::uint32_t>) {});
  EXPECT_FALSE(state.voice_key_guard);
  EXPECT_FALSE(state.link_guard);
  EXPECT_EQ(state.voice_key_grace_until, 0u);
  EXPECT_EQ(suppressor->thread_id(), 0u);
  EXPECT_TRUE(suppressor->has_thread());
}

TEST_F(WindowsPlatformTest, DebugRenderingShowsOnlyConnectionAndAudio) {
  auto platform = start_windows_platform(recording_starters());
  const std::string text = platform->debug_text();
  // rfind at position 0 is a starts-with check: the text must open with the connection snapshot.
  EXPECT_EQ(text.rfind("WindowsPlatform { connection: ConnectionSnapshot { phase: Ready,", 0), 0u) << text;
  EXPECT_NE(text.find(", audio: AudioSnapshot { phase: Ready,"), std::string::npos) << text;
  // Send input is left out of the rendering; only the connection and audio appear.
  EXPECT_EQ(text.find("send_input"), std::string::npos) << text;
  pool.reset();
}

TEST(VoiceSessionHooks, DefaultsAndReplacement) {
  // With no listeners the start hook allows typing and the stop hook does nothing; each
  // registration replaces the last, and both are cleared at the end for other tests.
  model::register_connection_listener(nullptr);
  model::register_audio_listener(nullptr);
  EXPECT_TRUE(voice_start_hook()) << "no hook: typing";
  voice_stop_hook();  // nothing happens

  int stops = 0;
  model::register_connection_listener(std::make_shared<const model::VoiceSessionStartHook>([] { return true; }));
  model::register_connection_listener(std::make_shared<const model::VoiceSessionStartHook>([] { return false; }));
  model::register_audio_listener(std::make_shared<const model::VoiceSessionEndHook>([&stops] { ++stops; }));
  EXPECT_FALSE(voice_start_hook()) << "the second installation replaced the first";
  voice_stop_hook();
  EXPECT_EQ(stops, 1);
  model::register_connection_listener(nullptr);
  model::register_audio_listener(nullptr);
}

}  // namespace
}  // namespace quelto::windows
