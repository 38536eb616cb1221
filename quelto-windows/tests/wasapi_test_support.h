#pragma once
// Helpers of the audio worker tests: a collector of the worker's log lines, a manual clock
// that advances only while the worker waits, and a worker on its own simulated world.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "base/thread.h"
#include "quelto-windows/audio/wasapi_request.h"
#include "quelto-windows/audio/wasapi_worker.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/scenario.h"
#include "winport/sim/sim_world.h"

namespace quelto::windows::test_support {

// Log lines with the numbers that depend on the process's history or the machine written
// as "N": attempt ids come from a process-wide counter.
inline std::string without_attempt_id(const std::string& line) {
  static const std::regex attempt("attempt_id=[0-9]+");
  return std::regex_replace(line, attempt, "attempt_id=N");
}

class LogLines {
 public:
  AudioLog sink() {
    return [this](std::string line) {
      std::lock_guard g(m_);
      lines_.push_back(without_attempt_id(line));
    };
  }

  std::vector<std::string> all() const {
    std::lock_guard g(m_);
    return lines_;
  }

  // The lines that start with `prefix`, in order.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : all()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  bool has(std::string_view line) const {
    const auto lines = all();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // All lines so far, forgetting them.
  std::vector<std::string> take() {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// A ManualClock that moves time on exactly while the worker thread sleeps on it between
// two pump rounds.
class WorkerClock final : public base::Clock {
 public:
  Instant now() const override { return manual_.now(); }
  WallTime wall_now() const override { return manual_.wall_now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override {
    return manual_.wait_until(lock, cv, deadline, ready);
  }

  base::ManualClock& manual() { return manual_; }

  // Whether the worker sleeps on the clock, having handled the time so far (waiting in
  // real time, bounded).
  bool worker_asleep() { return manual_.wait_for_sleeper(kWasapiThreadName, quelto::testing::kPatience); }

  // Waits until the worker sleeps, moves time on by `d`, and returns once the worker has
  // handled that time and sleeps again.
  void step(Duration d) {
    ASSERT_TRUE(worker_asleep()) << "worker never waits";
    manual_.advance(d);
    ASSERT_TRUE(worker_asleep()) << "worker did not wait again";
  }

 private:
  base::ManualClock manual_;
};

inline constexpr const char* kSpeakersId = "{0.0.0.00000000}.{speakers}";
inline constexpr const char* kCableId = "{0.0.0.00000000}.{cable-input}";
inline constexpr const char* kCableName = "CABLE Input (VB-Audio Virtual Cable)";

inline constexpr const char* kTwoRenderEndpoints = R"json({"audioEndpoints": [
  {"id": "{0.0.0.00000000}.{speakers}", "name": "Speakers"},
  {"id": "{0.0.0.00000000}.{cable-input}", "name": "CABLE Input (VB-Audio Virtual Cable)"},
  {"id": "{0.0.1.00000000}.{cable-output}", "name": "CABLE Output (VB-Audio Virtual Cable)", "flow": "capture"}
]})json";

// A simulated world on a WorkerClock, with its recordings in a private folder.
class SimWorld {
 public:
  explicit SimWorld(std::string_view scenario_json = kTwoRenderEndpoints) {
    world = quelto::testing::make_world(scenario_json, winport::WorldOptions{.folder = folder.path(), .clock = &clock});
  }
  ~SimWorld() { world->ble().release_all(); }

  winport::AudioSim audio() { return winport::AudioSim(*world); }
  void fail(std::string op, winport::HResult hr, std::optional<std::uint32_t> times = std::nullopt) {
    auto rule = winport::OpRule::failing(std::move(op), winport::SimFailure::hresult_code(hr));
    rule.times = times;
    if (winport::is_audio_op(rule.op)) {
      ASSERT_TRUE(audio().add_rule(rule));
    } else {
      ASSERT_TRUE(world->ble().add_rule(rule));
    }
  }

  WorkerClock clock;
  quelto::testing::ScratchDir folder;  // the world's recordings
  std::unique_ptr<winport::SimWorld> world;
};

// A worker started on its own simulated world, with the steps of a voice press.
class SimWorker {
 public:
  explicit SimWorker(std::string_view scenario_json = kTwoRenderEndpoints)
      : sim(std::make_unique<SimWorld>(scenario_json)) {
    start();
  }
  ~SimWorker() {
    sim->world->ble().release_all();  // nothing may keep the worker hung in the port
    worker.reset();
  }

  void start() { worker = start_wasapi_worker({&sim->clock, sim->world.get(), lines.sink()}); }
  winport::AudioSim audio() { return sim->audio(); }
  WorkerClock& clock() { return sim->clock; }

  model::AudioSnapshot select(const char* id = kCableId) {
    auto selected = worker->wasapi_select_output_endpoint(id);
    EXPECT_TRUE(selected) << (selected ? "" : selected.error().display_text());
    return selected ? *selected : model::AudioSnapshot{};
  }

  model::AudioSnapshot begin(std::uint64_t generation) {
    auto begun = worker->wasapi_begin_session(generation);
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().display_text());
    return begun ? *begun : model::AudioSnapshot{};
  }

  // Samples the worker has taken: queued or written.
  std::uint64_t taken() const {
    const model::AudioSnapshot s = worker->snapshot();
    return s.queued_samples + s.submitted_samples;
  }

  // Pushes `samples` in packets and waits until the worker has taken them, half a channel
  // at a time (time stands still, so a full channel would never drain).
  void push(const std::vector<std::int16_t>& samples, std::uint64_t generation, std::size_t packet = 240) {
    std::uint64_t expected = taken();
    std::size_t in_flight = 0;
    for (std::size_t at = 0; at < samples.size(); at += packet) {
      const std::size_t n = std::min(packet, samples.size() - at);
      ASSERT_TRUE(worker->wasapi_push_pcm({samples.begin() + at, samples.begin() + at + n}, generation));
      expected += n;
      if (++in_flight == kWasapiRequestCapacity / 2) {
        ASSERT_TRUE(quelto::testing::eventually([&] { return taken() == expected; }));
        in_flight = 0;
      }
    }
    ASSERT_TRUE(quelto::testing::eventually([&] { return taken() == expected; }));
  }

  // Finishes `generation` on another thread and moves time on until the drain answers.
  AudioResult<model::AudioSnapshot> finish_by_draining(std::uint64_t generation) {
    AudioResult<model::AudioSnapshot> finished = base::fail(model::PlatformError());
    quelto::testing::JoiningThread finisher([&] { finished = worker->wasapi_finish_session(generation); },
                                            [this] { clock().step(std::chrono::seconds(1)); });
    EXPECT_TRUE(quelto::testing::eventually([&] { return worker->snapshot().phase != model::AudioPhase::streaming; }));
    for (int i = 0; i < 1000 && worker->snapshot().phase == model::AudioPhase::draining; ++i) {
      clock().step(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(finisher.join());
    return finished;
  }

  std::unique_ptr<SimWorld> sim;
  LogLines lines;
  std::shared_ptr<AudioWorker> worker;
};

}  // namespace quelto::windows::test_support
