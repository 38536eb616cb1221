#pragma once
// Conditioning of decoded voice, one frame at a time: a light [1 2 1]/4 smoothing against
// the ADPCM quantisation hiss, then a gain in decibels with saturation.

#include <cstdint>
#include <span>
#include <vector>

namespace quelto::core {

// Smooths and scales `samples`; the result has the same length. The first and last sample
// are not smoothed (they have only one neighbour in the frame). The gain is limited to
// ±24 dB; a non-finite gain counts as 0 dB.
std::vector<std::int16_t> condition_pcm(std::span<const std::int16_t> samples, float gain_db);

// The same into a caller's buffer of samples.size() samples; `out` must not overlap `samples`.
void condition_pcm_to(std::span<const std::int16_t> samples, float gain_db, std::span<std::int16_t> out);

}  // namespace quelto::core
