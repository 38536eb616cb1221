// The BLE worker's own voice path, timed on its handlers:
// - AUDIO_START to the chord's first key-down: a control notification with AUDIO_START
//   handed to the worker's handler until the chord keys see their key-down. The
//   voice-start hook, WeType's observation and the input-method switch are instant stand-ins
//   and the fixed 20 ms pause is left out, so the figure is the worker's own steps (the
//   microphone claim, the core's parse, the epoch and flags, the voice-key guard and the F5
//   release through SendInput over the simulated desktop).
// - An audio notification to the render buffer: one 120-byte ADPCM notification through
//   the handler (decode, submit) and the real audio worker until its samples are in the
//   simulated cable's render buffer (a 20 s buffer on a manual clock, so playback pacing
//   does not count).
// - The same AUDIO_START with the assistant asked first: the voice-start hook hands the
//   voice to the stand-in assistant (the "ai" component's lean build, started on its bridge
//   port 127.0.0.1:8931) over the raw loopback exchange, and the stand-in answers "typing",
//   so the chord follows as without it.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/assistant/remote_voice.h"
#include "base/clock.h"
#include "base/thread.h"
#include "bench/bench_stats.h"
#include "quelto-windows/audio/wasapi_render_loop.h"
#include "quelto-windows/audio/wasapi_worker.h"
#include "quelto-windows/ble/ble_worker.h"
#include "quelto-windows/ble/session_teardown.h"
#include "quelto-windows/ble/voice_session.h"
#include "quelto-windows/ble/wetype_check.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/thread_id.h"
#include "test-support/child_process.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/scenario.h"
#include "winport/sim/sim_world.h"

namespace quelto::bench {
namespace {

namespace fs = std::filesystem;
namespace model = quelto::model;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCableId = "{0.0.0.00000000}.{cable-input}";

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "quelto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::unique_ptr<winport::SimWorld> cable_world(const fs::path& folder, base::Clock& clock) {
  auto scenario = winport::parse_scenario_text(
      R"json({"audioEndpoints": [{"id": "{0.0.0.00000000}.{cable-input}",
                                  "name": "CABLE Input (VB-Audio Virtual Cable)"}]})json");
  if (!scenario) std::abort();
  winport::WorldOptions options;
  options.folder = folder;
  options.clock = &clock;
  return std::make_unique<winport::SimWorld>(*scenario, options);
}

// The real SendInput backend, noting when the chord's first key goes down.
class TimedKeys final : public windows::ChordKeys {
 public:
  explicit TimedKeys(std::shared_ptr<windows::WindowsSendInput> keys) : keys_(std::move(keys)) {}
  base::Expected<void, model::PlatformError> send_key_down(const model::KeyChord& chord) override {
    down_at = SteadyClock::now();
    // Only the first key is timed: the rest is the chord's own 80 ms pacing.
    return keys_->send_key_down(model::KeyChord{{chord.keys.front()}});
  }
  base::Expected<void, model::PlatformError> send_key_up(const model::KeyChord& chord) override {
    return keys_->send_key_up(model::KeyChord{{chord.keys.front()}});
  }
  base::Expected<void, model::PlatformError> send_single_key_up(model::KeyCode key) override {
    return keys_->send_single_key_up(key);
  }
  SteadyClock::time_point down_at;

 private:
  std::shared_ptr<windows::WindowsSendInput> keys_;
};

windows::VoiceStartSteps instant_steps() {
  return windows::VoiceStartSteps{
      .start_hook = [] { return true; },
      .read_consent = [] { return windows::WetypeMicObservation{}; },
      .activate_ime = [] { return std::optional<std::string>(); },
      .wait_prefix = [] { return windows::VoicePrefixResult::ready; },
      .pause = [](base::Clock::Duration) {}};
}

// The input method's reaction check runs on a thread of its own per chord press
// ("quelto-wetype-check"), sleeping on the bench's manual clock, which moves only when told
// to; it reaches the clock, the world and the log capture. A bench therefore ends only once
// every check has ended (end_reaction_checks), and is freed only then (BenchPtr).
struct Bench {
  Bench() {
    world = cable_world(folder.path, clock);
    winport::AudioSim(*world).set_device_period(kCableId, {100'000'000, 30'000});
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  windows::BleWorker make_worker(std::shared_ptr<windows::AudioWorker> audio, std::shared_ptr<windows::ChordKeys> keys,
                                 windows::VoiceStartSteps steps = instant_steps()) {
    windows::BleWorkerEnv env;
    env.world = world.get();
    env.clock = &clock;
    env.voice = std::move(steps);
    auto hotkey = std::make_shared<windows::VoiceHoldHotkeyCell>();
    hotkey->set(model::KeyChord{{model::KeyCode::left_control, model::KeyCode::left_windows}});
    auto session = std::make_shared<windows::ConnectionSession>();
    session->record.capabilities = capabilities();
    windows::BleWorker w(sender, session,
                         windows::BleWorkerHandles{.audio = std::move(audio), .voice_usage = nullptr,
                                                   .chord_keys = std::move(keys), .voice_hold_hotkey = hotkey},
                         env);
    w.link.voice.capabilities = capabilities();
    return w;
  }
  static model::AtvvCapabilities capabilities() {
    return model::AtvvCapabilities{.version = 0x0100, .codecs = 3, .interaction = 1, .frame_size = 120,
                                   .selected_codec = 2, .sample_rate = 16000};
  }

  // Moves the clock past every wait of a check until none runs any more (each then finds its
  // stream ended and returns); within 30 s of real time. Whether they all ended.
  bool end_reaction_checks() {
    constexpr std::string_view kCheck = "quelto-wetype-check";
    const auto give_up = SteadyClock::now() + std::chrono::seconds(30);
    while (base::live_named_threads(kCheck) > 0) {
      if (SteadyClock::now() >= give_up) return false;
      // A check armed just now may take its deadline after this move: it is moved again.
      clock.advance(windows::kWetypeFirstWait + windows::wetype_revive_wait(windows::kWetypeMaxAttempts));
      (void)base::wait_for_live_named_threads(kCheck, 0, std::chrono::milliseconds(50));
    }
    return true;
  }

  Folder folder;
  base::ManualClock clock;
  std::unique_ptr<winport::SimWorld> world;
  base::Channel<windows::WorkerMessage> channel = base::unbounded_channel<windows::WorkerMessage>(clock);
  base::Sender<windows::WorkerMessage>& sender = channel.sender;
};

// Frees a bench once its reaction checks have ended. One still running past the bound keeps
// the bench for the rest of the run (a check may still reach it), said on stderr.
struct EndBench {
  void operator()(Bench* bench) const {
    if (bench->end_reaction_checks()) {
      delete bench;
    } else {
      std::fprintf(stderr, "voice session bench: a reaction check still runs after 30 s; its bench is kept\n");
    }
  }
};
using BenchPtr = std::unique_ptr<Bench, EndBench>;

// The stand-in audio worker of the first figure: every request succeeds at once.
class InstantAudio final : public windows::AudioWorker {
 public:
  model::AudioSnapshot snapshot() const override { return {}; }
  windows::AudioResult<std::vector<model::AudioEndpointEntry>> wasapi_list_output_endpoints() override { return {}; }
  windows::AudioResult<model::AudioSnapshot> wasapi_select_output_endpoint(std::string) override { return {}; }
  windows::AudioResult<model::AudioSnapshot> wasapi_restore_output_endpoint(std::string, std::string) override {
    return {};
  }
  windows::AudioResult<model::AudioSnapshot> wasapi_begin_session(std::uint64_t) override { return {}; }
  windows::AudioResult<void> wasapi_push_pcm(std::vector<std::int16_t>, std::uint64_t) override { return {}; }
  windows::AudioResult<model::AudioSnapshot> wasapi_finish_session(std::uint64_t) override { return {}; }
  windows::AudioResult<model::AudioSnapshot> wasapi_interrupt_session() override { return {}; }
  std::optional<std::string> wasapi_stream_failed() const override { return std::nullopt; }
  void stop_wasapi_worker() override {}
};

void BM_AudioStartToFirstKeyDown(benchmark::State& state) {
  windows::LinkLogCaptureForTests quiet;  // the lines are kept, not written
  BenchPtr bench(new Bench);
  Bench& b = *bench;
  auto send_input = windows::create_send_input_backend(
      windows::SendInputOptions{.clock = &b.clock, .world = b.world.get(), .log = [](std::string) {},
                                .arm_open_with_guard = {}});
  auto keys = std::make_shared<TimedKeys>(send_input);
  windows::BleWorker w = b.make_worker(std::make_shared<InstantAudio>(), keys);
  const std::vector<std::uint8_t> audio_start = {0x04, 0x01, 0x02, 0x01};
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    windows::handle_control_notification(w, windows::ControlNotificationMessage{w.link.epoch, audio_start});
    const double elapsed = std::chrono::duration<double>(keys->down_at - start).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    // The stream ends before the next one starts.
    windows::voice_stop_step(w.link, w.record(), w.teardown_handles(), false, 0, std::nullopt);
    (void)quiet.take();
  }
  report_percentiles(state, us);
  windows::microphone_ownership().release_and_forget(windows::current_os_thread_id());
}
BENCHMARK(BM_AudioStartToFirstKeyDown)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_AudioNotificationToRenderBuffer(benchmark::State& state) {
  windows::LinkLogCaptureForTests quiet;
  BenchPtr bench(new Bench);
  Bench& b = *bench;
  auto audio = windows::start_wasapi_worker({&b.clock, b.world.get(), [](std::string) {}});
  if (!audio->wasapi_select_output_endpoint(kCableId)) {
    state.SkipWithError("the cable could not be opened");
    return;
  }
  windows::BleWorker w = b.make_worker(audio, nullptr);
  w.handles.voice_hold_hotkey->set(std::nullopt);
  windows::handle_control_notification(w, windows::ControlNotificationMessage{w.link.epoch, {0x04, 0x01, 0x02, 0x01}});
  if (w.link.voice.state != model::VoiceSessionState::streaming) {
    state.SkipWithError("no stream");
    return;
  }
  // The prebuffer starts playback; from then on each notification is written as it arrives.
  const std::vector<std::uint8_t> notification(120, 0x17);
  std::uint64_t samples = 0;
  while (samples < windows::kPrebufferSamples) {
    windows::handle_audio_notification(w, windows::AudioNotificationMessage{w.link.epoch, notification});
    samples += 240;
  }
  while (audio->snapshot().submitted_samples < samples) std::this_thread::yield();

  std::vector<double> us;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    windows::handle_audio_notification(w, windows::AudioNotificationMessage{w.link.epoch, notification});
    samples += 240;
    while (audio->snapshot().submitted_samples < samples) std::this_thread::yield();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  report_percentiles(state, us);
  (void)audio->wasapi_interrupt_session();
  windows::microphone_ownership().release_and_forget(windows::current_os_thread_id());
}
// 1000 notifications are 15 s of voice: they fit the buffer without playback.
BENCHMARK(BM_AudioNotificationToRenderBuffer)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The stand-in assistant on 127.0.0.1:8931 for one benchmark, answering with its defaults
// (listen mode "typing") and recording nothing. It ends with the bench however the bench
// ends (test-support's child start), so a bench that dies never leaves it on the port.
class StandInAssistant {
 public:
  StandInAssistant()
      // Empty values are unset for the stand-in: its own port, no record folder, no scenario.
      : pid_(quelto::testing::spawn_child(
            QUELTO_STAND_IN_PACKED, {},
            quelto::testing::environment_with(
                {"QUELTO_TEST_BRIDGE_PORT=", "QUELTO_STAND_IN_RECORD_DIR=", "QUELTO_STAND_IN_SCENARIO="}),
            "/dev/null", "/dev/null")) {}
  ~StandInAssistant() { (void)quelto::testing::end_child(pid_, SIGKILL, std::chrono::seconds(2)); }
  StandInAssistant(const StandInAssistant&) = delete;
  StandInAssistant& operator=(const StandInAssistant&) = delete;

  // The hand-over's check of its connection, as for the managed child: this stand-in holds
  // its server end.
  app::assistant::BridgePeerCheck held_by_it() const {
    return [pid = static_cast<std::uint32_t>(pid_)](const app::assistant::BridgeConnection& connection) {
      return app::assistant::connection_served_by(pid, connection);
    };
  }

  // Whether it serves within 5 s.
  bool serving() const {
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(8931);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_;
};

void BM_AudioStartToFirstKeyDownAssistantTyping(benchmark::State& state) {
  StandInAssistant assistant;
  if (!assistant.serving()) {
    state.SkipWithError("the stand-in assistant does not serve 127.0.0.1:8931 (port taken?)");
    return;
  }
  windows::LinkLogCaptureForTests quiet;
  BenchPtr bench(new Bench);
  Bench& b = *bench;
  auto send_input = windows::create_send_input_backend(
      windows::SendInputOptions{.clock = &b.clock, .world = b.world.get(), .log = [](std::string) {},
                                .arm_open_with_guard = {}});
  auto keys = std::make_shared<TimedKeys>(send_input);
  windows::VoiceStartSteps steps = instant_steps();
  // The hand-over runs on the real clock: its deadlines are real time.
  steps.start_hook = [check = assistant.held_by_it()] {
    const auto mode = app::assistant::notify_remote_voice(true, true, app::assistant::RemoteVoiceTarget{.admit_peer = check});
    return mode && *mode == "typing";
  };
  windows::BleWorker w = b.make_worker(std::make_shared<InstantAudio>(), keys, steps);
  const std::vector<std::uint8_t> audio_start = {0x04, 0x01, 0x02, 0x01};
  std::vector<double> us;
  for (auto _ : state) {
    keys->down_at = {};
    const auto start = SteadyClock::now();
    windows::handle_control_notification(w, windows::ControlNotificationMessage{w.link.epoch, audio_start});
    if (keys->down_at == SteadyClock::time_point{}) {
      state.SkipWithError("no chord: the stand-in's answer was not \"typing\"");
      break;
    }
    const double elapsed = std::chrono::duration<double>(keys->down_at - start).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    windows::voice_stop_step(w.link, w.record(), w.teardown_handles(), false, 0, std::nullopt);
    (void)quiet.take();
  }
  report_percentiles(state, us);
  windows::microphone_ownership().release_and_forget(windows::current_os_thread_id());
}
BENCHMARK(BM_AudioStartToFirstKeyDownAssistantTyping)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelto::bench

BENCHMARK_MAIN();
