/*
 * Turns 16-bit samples into 4-bit IMA ADPCM codes: encode_sample picks each code and then moves
 * the predictor and step index just as a decoder would on that code, and encode packs the codes in
 * pairs, so the state after any call is what a decoder holds after reading the same codes.
 */
#include "winport/sim/sim_adpcm.h"

#include <algorithm>

namespace quelto::winport::detail {

const std::int16_t kImaStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int kImaIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Bit 3 carries the sign and bits 2..0 compare what is left against step, step/2 and step/4 in
// turn. Example from the reset state (predictor 0, step 7), sample 10: 10 ≥ 7 sets 4 and leaves 3,
// 3 ≥ 3 sets 2 and leaves 0, 0 < 1 leaves bit 0 clear, so code 6. Delta is 0 + 7 + 3 = 10,
// predictor becomes 10, and the index becomes 6.
std::uint8_t AdpcmEncoder::encode_sample(std::int16_t sample) {
  const int step = kImaStepTable[index_];
  int diff = sample - predictor_;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  int part = step;
  if (diff >= part) {
    code |= 4;
    diff -= part;
  }
  part >>= 1;
  if (diff >= part) {
    code |= 2;
    diff -= part;
  }
  part >>= 1;
  if (diff >= part) code |= 1;

  // Advance exactly as the decoder does with this code.
  int delta = step >> 3;
  if (code & 4) delta += step;
  if (code & 2) delta += step >> 1;
  if (code & 1) delta += step >> 2;
  predictor_ = (code & 8) ? predictor_ - delta : predictor_ + delta;
  predictor_ = std::clamp(predictor_, -32768, 32767);
  index_ = std::clamp(index_ + kImaIndexTable[code & 7], 0, 88);
  return code;
}

std::vector<std::uint8_t> AdpcmEncoder::encode(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() / 2);
  // With an odd count the last sample is neither encoded nor allowed to change the state.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    const std::uint8_t high = encode_sample(samples[i]);
    const std::uint8_t low = encode_sample(samples[i + 1]);
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace quelto::winport::detail
