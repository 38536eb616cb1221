#pragma once
// IMA/DVI ADPCM decoding of the remotes' voice: 4-bit codes, two per byte, against the
// standard 89-entry step table. The state runs on across frames and notifications of one
// stream; the voice session resets it at each stream start.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quelto::core {

inline constexpr std::array<std::int16_t, 89> kImaStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Step index change per code, by the code's magnitude bits (the sign bit does not count).
inline constexpr std::array<std::int8_t, 8> kImaIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8};

inline constexpr std::uint8_t kImaMaxStepIndex = 88;

struct ImaAdpcmState {
  std::uint8_t step_index = 0;   // 0..88
  std::int32_t predictor = 0;    // within the 16-bit range
  bool low_nibble_first = false;  // the remotes send the high nibble first

  friend bool operator==(const ImaAdpcmState&, const ImaAdpcmState&) = default;
};

// Decodes `bytes` into 2 * bytes.size() samples, advancing `state`.
std::vector<std::int16_t> ima_adpcm_decode(ImaAdpcmState& state, std::span<const std::uint8_t> bytes);

// The same into a caller's buffer of exactly 2 * bytes.size() samples (the per-frame path of
// the voice session, which reuses one buffer).
void ima_adpcm_decode_to(ImaAdpcmState& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out);

}  // namespace quelto::core
