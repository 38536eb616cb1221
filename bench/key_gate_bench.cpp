// The cost the key gate and the voice-key suppressor add to every keystroke on the
// simulated machine: one key event through both hooks (each on its own thread, as on
// Windows) to the foreground application, a remote key the gate swallows at once, and the
// gate's decision alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <stdlib.h>

#include "bench/bench_stats.h"
#include "quelto-windows/keys/key_gate.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/keys/voice_key_suppressor.h"
#include "quelto-windows/link/thread_message_port.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/windows_platform.h"
#include "winport/input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/scenario.h"
#include "winport/sim/sim_world.h"

namespace {

namespace fs = std::filesystem;
using namespace quelto;

struct Machine {
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "quelto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    auto scenario = winport::parse_scenario_text("{}");
    if (!scenario) std::abort();
    winport::WorldOptions options;
    options.folder = folder;
    world = std::make_unique<winport::SimWorld>(*scenario, options);
    windows::set_message_loop_world_for_tests(world.get());
    windows::install_thread_message_port();
    suppressor = windows::start_voice_key_suppressor([this](base::Sender<std::uint32_t> id) {
      windows::run_voice_key_suppressor_thread(std::move(id), *world);
    });
    gate = windows::start_key_gate();
    auto& g = windows::key_gate_state();
    g.listener_active = true;
    g.mapping_enabled = true;
    g.bound_mask = std::uint64_t{1} << static_cast<unsigned>(model::RemoteButton::ok);
  }
  ~Machine() {
    gate.reset();
    suppressor.reset();
    windows::set_message_loop_world_for_tests(nullptr);
    world.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  fs::path folder;
  std::unique_ptr<winport::SimWorld> world;
  std::shared_ptr<windows::VoiceKeySuppressor> suppressor;
  std::shared_ptr<windows::KeyGateThread> gate;
};

// A key of the computer's keyboard (press and release): the gate's hook, then the
// suppressor's on its thread, then the application.
void BM_OrdinaryKeyThroughBothHooks(benchmark::State& state) {
  Machine m;
  winport::InputSim input(*m.world);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool down = input.physical_key(0x41, 0x1E, false);
    const bool up = input.physical_key(0x41, 0x1E, true);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 2);
    if (!down || !up) state.SkipWithError("the key did not arrive");
    (void)input.take_delivered();
  }
  bench::report_percentiles(state, us);
}
BENCHMARK(BM_OrdinaryKeyThroughBothHooks)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The remote's Enter while its report's stamp is fresh: swallowed by the gate's hook.
void BM_ClaimedRemoteKeySwallowed(benchmark::State& state) {
  Machine m;
  winport::InputSim input(*m.world);
  std::vector<double> us;
  for (auto _ : state) {
    windows::claim_remote_button(model::RemoteButton::ok, windows::kRemoteClaimWindowMs);
    const auto start = std::chrono::steady_clock::now();
    const bool down = input.physical_key(0x0D, 0x1C, false);
    const bool up = input.physical_key(0x0D, 0x1C, true);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 2);
    if (down || up) state.SkipWithError("the remote's key was not swallowed");
  }
  bench::report_percentiles(state, us);
}
BENCHMARK(BM_ClaimedRemoteKeySwallowed)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The gate's decision for a key that is not the remote's, without the machine.
void BM_GateDecisionForAnOrdinaryKey(benchmark::State& state) {
  auto& g = windows::key_gate_state();
  g.gate_active = true;
  g.mapping_enabled = true;
  g.listener_active = true;
  g.bound_mask = std::uint64_t{1} << static_cast<unsigned>(model::RemoteButton::ok);
  const windows::KeyGateEvent event{.message = winport::kWmKeyDown, .vk = 0x41, .scan = 0x1E, .flags = 0, .time = 0};
  for (auto _ : state) benchmark::DoNotOptimize(windows::key_gate_decide(event));
  g.gate_active = false;
}
BENCHMARK(BM_GateDecisionForAnOrdinaryKey);

}  // namespace

BENCHMARK_MAIN();
