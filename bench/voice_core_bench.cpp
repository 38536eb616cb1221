// The voice core's hot path: every audio notification of a held voice key is framed,
// IMA ADPCM decoded and conditioned. Reported as samples per second and as a multiple of
// real time (16,000 samples per second of voice) on one core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quelto-core/adpcm.h"
#include "quelto-core/atvv_session.h"
#include "quelto-core/pcm.h"

namespace quelto::core {
namespace {

constexpr double kSamplesPerSecond = 16000;

// Decoding does the same work whatever the codes are; random bytes stand in for speech.
std::vector<std::uint8_t> adpcm_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void report(benchmark::State& state, std::size_t samples_per_iteration) {
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(samples_per_iteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["x_realtime"] = benchmark::Counter(samples / kSamplesPerSecond, benchmark::Counter::kIsRate);
}

// One streaming session fed notifications of range(0) bytes, with 120-byte frames.
void BM_HandleAudio(benchmark::State& state) {
  const auto notification_size = static_cast<std::size_t>(state.range(0));
  AtvvVoiceSession session;
  const std::vector<std::uint8_t> caps = {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 120};
  const std::vector<std::uint8_t> start = {0x04, 0x01, 0x02, 0x01};
  if (!atvv_handle_control(session, caps) || !atvv_handle_control(session, start)) {
    state.SkipWithError("the session did not start");
    return;
  }
  const auto bytes = adpcm_bytes(notification_size * 64);
  std::size_t at = 0;
  for (auto _ : state) {
    auto audio = atvv_handle_audio(session, std::span(bytes).subspan(at, notification_size));
    benchmark::DoNotOptimize(audio);
    at = (at + notification_size) % bytes.size();
  }
  report(state, notification_size * 2);
}
BENCHMARK(BM_HandleAudio)->Arg(20)->Arg(120)->Arg(244);

void BM_ImaAdpcmDecode(benchmark::State& state) {
  const auto bytes = adpcm_bytes(120);
  std::vector<std::int16_t> out(240);
  ImaAdpcmState decoder;
  for (auto _ : state) {
    ima_adpcm_decode_to(decoder, bytes, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, out.size());
}
BENCHMARK(BM_ImaAdpcmDecode);

// At 0 dB (the remote voice path) and with a gain.
void BM_ConditionPcm(benchmark::State& state) {
  const float gain_db = static_cast<float>(state.range(0));
  ImaAdpcmState decoder;
  const auto pcm = ima_adpcm_decode(decoder, adpcm_bytes(120));
  std::vector<std::int16_t> out(pcm.size());
  for (auto _ : state) {
    condition_pcm_to(pcm, gain_db, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, pcm.size());
}
BENCHMARK(BM_ConditionPcm)->Arg(0)->Arg(6);

}  // namespace
}  // namespace quelto::core

BENCHMARK_MAIN();
