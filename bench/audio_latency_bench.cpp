// Voice latency inside the audio worker: from a decoded packet's arrival (the push) to its
// samples in the render buffer of the simulated virtual cable (the worker's count of samples
// written after ReleaseBuffer). The endpoint's buffer is made large enough that every packet
// fits at once and time stands still on a manual clock, so the figure is the worker's own
// path: channel hand-over, wake-up, queueing and the buffer write (plus the simulation's
// recording of the frames), not the pacing of playback.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bench/bench_stats.h"
#include "quelto-windows/audio/wasapi_render_loop.h"
#include "quelto-windows/audio/wasapi_worker.h"
#include "winport/audio.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/scenario.h"
#include "winport/sim/sim_world.h"

namespace quelto::bench {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCableId = "{0.0.0.00000000}.{cable-input}";
// One ATVV frame of 120 bytes decodes to 240 samples (15 ms).
constexpr std::size_t kPacketSamples = 240;

void BM_PushToRenderBuffer(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "quelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path folder = pattern;

  base::ManualClock clock;
  auto scenario = winport::parse_scenario_text(
      R"json({"audioEndpoints": [{"id": "{0.0.0.00000000}.{cable-input}",
                                  "name": "CABLE Input (VB-Audio Virtual Cable)"}]})json");
  if (!scenario) std::abort();
  winport::WorldOptions options;
  options.folder = folder;
  options.clock = &clock;
  auto world = std::make_unique<winport::SimWorld>(*scenario, options);
  // A 20 s buffer: every packet fits the moment it is written.
  winport::AudioSim(*world).set_device_period(kCableId, {100'000'000, 30'000});

  {
    auto worker = windows::start_wasapi_worker({&clock, world.get(), [](std::string) {}});
    if (!worker->wasapi_select_output_endpoint(kCableId) || !worker->wasapi_begin_session(1)) {
      state.SkipWithError("the cable could not be opened");
      return;
    }
    // The prebuffer starts the stream; from then on each packet is written as it arrives.
    std::uint64_t written = windows::kPrebufferSamples;
    if (!worker->wasapi_push_pcm(std::vector<std::int16_t>(written, 1), 1)) std::abort();
    while (worker->snapshot().submitted_samples < written) std::this_thread::yield();

    const std::vector<std::int16_t> packet(kPacketSamples, 1000);
    std::vector<double> us;
    for (auto _ : state) {
      const auto start = SteadyClock::now();
      if (!worker->wasapi_push_pcm(packet, 1)) state.SkipWithError("push failed");
      written += kPacketSamples;
      while (worker->snapshot().submitted_samples < written) std::this_thread::yield();
      const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
      state.SetIterationTime(elapsed);
      us.push_back(elapsed * 1e6);
    }
    report_percentiles(state, us);
    (void)worker->wasapi_interrupt_session();
  }
  world.reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
}
// 1000 packets are 15 s of voice: they fit the buffer without playback.
BENCHMARK(BM_PushToRenderBuffer)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelto::bench

BENCHMARK_MAIN();
