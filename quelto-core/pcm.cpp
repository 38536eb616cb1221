/*
 * Smooths 16-bit PCM with a 1-2-1 filter and applies a gain given in decibels. condition_pcm
 * allocates the output and forwards to condition_pcm_to, which needs an output as long as its
 * input.
 */
#include "quelto-core/pcm.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace quelto::core {
namespace {

inline std::int16_t scale(std::int32_t sample, float factor) {
  const float scaled = std::round(static_cast<float>(sample) * factor);  // half away from zero
  // Rounds, then clamps, so loud samples saturate at the 16-bit limits instead of wrapping.
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

float gain_factor(float gain_db) {
  if (!std::isfinite(gain_db)) gain_db = 0.0f;
  // Non-finite gains act as 0 dB, and the range is limited to ±24 dB; e.g. 6 dB gives a factor of
  // about 1.995.
  gain_db = std::clamp(gain_db, -24.0f, 24.0f);
  return std::pow(10.0f, gain_db / 20.0f);
}

}  // namespace

void condition_pcm_to(std::span<const std::int16_t> samples, float gain_db, std::span<std::int16_t> out) {
  assert(out.size() == samples.size());
  const std::size_t n = std::min(samples.size(), out.size());
  if (n == 0) return;
  const float factor = gain_factor(gain_db);
  const std::int16_t* x = samples.data();
  std::int16_t* o = out.data();

  if (factor == 1.0f) {
    // Unity gain (the remote voice path): the smoothed value is already a 16-bit sample.
    o[0] = x[0];
    // Each interior sample becomes a quarter of x[i-1] + 2x[i] + x[i+1], e.g. 100, 200, 400 give
    // 900 >> 2 = 225. The two end samples are copied.
    for (std::size_t i = 1; i + 1 < n; ++i) {
      o[i] = static_cast<std::int16_t>((x[i - 1] + 2 * x[i] + x[i + 1]) >> 2);
    }
    o[n - 1] = x[n - 1];
    return;
  }
  o[0] = scale(x[0], factor);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    o[i] = scale((x[i - 1] + 2 * x[i] + x[i + 1]) >> 2, factor);
  }
  o[n - 1] = scale(x[n - 1], factor);
}

std::vector<std::int16_t> condition_pcm(std::span<const std::int16_t> samples, float gain_db) {
  std::vector<std::int16_t> out(samples.size());
  condition_pcm_to(samples, gain_db, out);
  return out;
}

}  // namespace quelto::core
