/*
 * Decodes 4-bit IMA ADPCM codes into 16-bit samples, two codes per byte. The predictor and step
 * index live in a caller's ImaAdpcmState and carry over from one call to the next.
 * ima_adpcm_decode allocates the output and forwards to ima_adpcm_decode_to, which passes each
 * nibble through decode_code.
 */
#include "quelto-core/adpcm.h"

#include <algorithm>
#include <cassert>

namespace quelto::core {
namespace {

// One code: returns the new predictor; `index` is updated in place.
inline std::int32_t decode_code(unsigned code, std::int32_t predictor, int& index) {
  // Example: index 0 gives step 7. Code 5 adds 7>>3 = 0, then 7 for bit 4 and 7>>2 = 1 for bit 1,
  // so the predictor rises by 8 and the index moves by +4 to 4.
  const int step = kImaStepTable[static_cast<std::size_t>(index)];
  int diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  predictor = (code & 8) ? predictor - diff : predictor + diff;
  predictor = std::clamp<std::int32_t>(predictor, -32768, 32767);
  index = std::clamp(index + kImaIndexTable[code & 7], 0, static_cast<int>(kImaMaxStepIndex));
  return predictor;
}

}  // namespace

void ima_adpcm_decode_to(ImaAdpcmState& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) {
  assert(out.size() == bytes.size() * 2);
  bytes = bytes.first(std::min(bytes.size(), out.size() / 2));
  // The state is a plain value the caller may have filled in; keep the table lookups in range.
  int index = std::min<int>(state.step_index, kImaMaxStepIndex);
  std::int32_t predictor = std::clamp<std::int32_t>(state.predictor, -32768, 32767);
  // With low_nibble_first false, byte 0x5A decodes code 5 before code 0xA.
  const unsigned first_shift = state.low_nibble_first ? 0 : 4;
  const unsigned second_shift = 4 - first_shift;
  std::int16_t* o = out.data();
  for (const std::uint8_t b : bytes) {
    predictor = decode_code((b >> first_shift) & 0xF, predictor, index);
    *o++ = static_cast<std::int16_t>(predictor);
    predictor = decode_code((b >> second_shift) & 0xF, predictor, index);
    *o++ = static_cast<std::int16_t>(predictor);
  }
  // The clamp in decode_code keeps index within 0..88, so this narrowing keeps its value.
  state.step_index = static_cast<std::uint8_t>(index);
  state.predictor = predictor;
}

std::vector<std::int16_t> ima_adpcm_decode(ImaAdpcmState& state, std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() * 2);
  ima_adpcm_decode_to(state, bytes, out);
  return out;
}

}  // namespace quelto::core
