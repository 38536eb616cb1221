// Remote key latency: from the simulated remote's HID report to the bound key injected at the
// foreground application, through the platform object as the application runs it (the
// raw-input listener, the key gate, the Xiaomi mapping engine with its gesture recogniser and
// the SendInput backend) over the process-wide simulated world on the real clock, with the
// default world's RC001 connected and the built-in Xiaomi set installed.
// - `ok` is single-only (Escape): it fires on the press itself, so the whole figure is the
//   key road.
// - `power` binds all three gestures (Ctrl+Z, Ctrl+V, Ctrl+F12): the double fires on the
//   second release, timed from that release's report; the long fires 550 ms into the hold,
//   timed from the press's report with those 550 ms taken off.
// Each iteration waits for the injected key-down, then lets the button go and drains what
// the application received, so iterations do not overlap.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/windows_platform_backend.h"
#include "app/profiles/default_mappings.h"
#include "bench/bench_stats.h"
#include "quelto-windows/keys/button_gestures.h"
#include "quelto-windows/platform/windows_platform.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/raw_input_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::bench {
namespace {

namespace fs = std::filesystem;
namespace model = quelto::model;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kEscape = 0x1B;
constexpr std::uint32_t kLeftControl = 0xA2;

// The platform with the RC001 connected, its listener bound and the Xiaomi set in force;
// built once for all benchmarks (the platform object lives for the process, as in the
// application).
struct KeyRoad {
  std::shared_ptr<windows::WindowsPlatform> platform;
  std::shared_ptr<app::WindowsPlatformBackend> backend;
  std::string error;

  static KeyRoad& get() {
    static KeyRoad road;
    return road;
  }

 private:
  KeyRoad() {
    std::string pattern = (fs::temp_directory_path() / "quelto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("QUELTO_GATT_LOG", (fs::path(pattern) / "quelto-gatt.log").c_str(), 1);

    winport::SimWorld& world = winport::sim_world();
    platform = windows::start_windows_platform(windows::this_build_platform_starters());
    backend = std::make_shared<app::WindowsPlatformBackend>(platform, [](std::string) {});
    const auto id = world.ble().device_id("rc1");
    if (!id) {
      error = "the default world has no rc1";
      return;
    }
    if (auto connected = backend->connect_device(*id); !connected) {
      error = connected.error().display_text();
      return;
    }
    if (!wait_until([&] { return backend->connection_snapshot().phase == model::ConnectionPhase::ready; })) {
      error = "the remote did not reach ready";
      return;
    }
    backend->update_button_mappings(model::RemoteModel::rc001, app::profiles::xiaomi_default_mappings());
    if (auto started = backend->user_start_raw_input(); !started) {
      error = started.error().display_text();
      return;
    }
    if (!wait_until([&] { return backend->raw_input_snapshot().phase == model::RawInputPhase::ready; })) {
      error = "the raw-input listener did not bind the remote";
      return;
    }
    if (!wait_until([&] { return backend->button_mapping_snapshot().gate_active; })) {
      error = "no key gate runs in this build: nothing is injected";
    }
  }

  template <class F>
  static bool wait_until(F done) {
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (SteadyClock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

winport::RawInputSim raw_input() { return winport::RawInputSim(winport::sim_world()); }
winport::InputSim input() { return winport::InputSim(winport::sim_world()); }

void edge(std::string_view button, bool pressed) {
  if (!raw_input().remote_button("rc1", button, pressed)) std::abort();
}

// Waits until the application received the injected key-down of `vk`; the instant seen.
SteadyClock::time_point wait_injected_down(std::uint32_t vk) {
  const auto give_up = SteadyClock::now() + std::chrono::seconds(5);
  for (;;) {
    // Woken by the application's record, not by looking again and again: each look takes
    // the simulated world's lock the road's threads need.
    if (!input().wait_for_delivered(std::chrono::seconds(5))) std::abort();
    const auto seen = SteadyClock::now();
    for (const winport::DeliveredInput& e : input().take_delivered().events) {
      if (e.injected && e.kind == winport::DeliveredInput::Kind::key && !e.up() && e.hook_vk == vk) return seen;
    }
    if (SteadyClock::now() > give_up) std::abort();
  }
}

// Lets everything of the last gesture arrive (the chord's releases), then forgets it.
void drain() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)input().take_delivered();
}

bool ready(benchmark::State& state) {
  KeyRoad& road = KeyRoad::get();
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return false;
  }
  (void)input().take_delivered();
  return true;
}

void BM_SinglePressToInjectedKey(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    edge("ok", true);
    const auto seen = wait_injected_down(kEscape);
    us.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
    edge("ok", false);
    drain();
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_SinglePressToInjectedKey)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_DoubleReleaseToInjectedKey(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<double> us;
  for (auto _ : state) {
    edge("power", true);
    edge("power", false);
    edge("power", true);
    const auto start = SteadyClock::now();
    edge("power", false);
    const auto seen = wait_injected_down(kLeftControl);
    us.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
    // Past the double window, so the next press starts afresh.
    std::this_thread::sleep_for(windows::kDoublePressWindow + std::chrono::milliseconds(50));
    drain();
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_DoubleReleaseToInjectedKey)->Iterations(40)->Unit(benchmark::kMicrosecond);

void BM_LongPressBeyondItsWait(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    edge("power", true);
    const auto seen = wait_injected_down(kLeftControl);
    us.push_back(std::chrono::duration<double, std::micro>(seen - start - windows::kLongPressDelay).count());
    edge("power", false);
    drain();
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_LongPressBeyondItsWait)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelto::bench

BENCHMARK_MAIN();
