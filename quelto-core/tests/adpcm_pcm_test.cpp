// IMA ADPCM decoding against hand-worked vectors, and the PCM conditioning.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quelto-core/adpcm.h"
#include "quelto-core/pcm.h"

namespace quelto::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// One decoding scenario: the state before, the bytes fed, the samples expected and the state the
// decoder must end in, so each case also checks what carries over to the next call.
struct DecodeCase {
  std::string name;
  ImaAdpcmState start;
  Bytes bytes;
  Samples samples;
  ImaAdpcmState end;
};

TEST(ImaAdpcmDecodeTest, KnownBytesGiveExactSamples) {
  // The first two cases hold the same nibbles with the halves of each byte swapped, yet give the
  // same samples; the third state field, false or true, picks the high or low nibble first and
  // comes back unchanged in the end state.
  const DecodeCase cases[] = {
      // 7 at step 7: 0 + 7 + 3 + 1 = 11, index 8; 0 at step 16: +2, index 7;
      // 8 at step 14: -1, index 6; F at step 13: -(1 + 13 + 6 + 3), index 14.
      {"from rest", {}, {0x70, 0x8F}, {11, 13, 12, -11}, {14, -11, false}},
      {"low nibble first", {0, 0, true}, {0x07, 0xF8}, {11, 13, 12, -11}, {14, -11, true}},
      // The index never goes below 0.
      {"index floor", {}, {0x00, 0x00}, {0, 0, 0, 0}, {0, 0, false}},
      // Index and predictor at the top: code 7 adds 4095 + 32767 + 16383 + 8191 and saturates,
      // code F then subtracts the same from 32767; the index stays 88.
      {"index and predictor ceiling", {88, 0, false}, {0x7F}, {32767, -28669}, {88, -28669, false}},
      {"predictor floor", {88, -32768, false}, {0xFF}, {-32768, -32768}, {88, -32768, false}},
      // Code 0 at index 88 and down: +4095 (step 32767), +3724 (29794), +3385 (27086).
      {"descending index", {88, -100, false}, {0x00, 0x00}, {3995, 7719, 11104, 14181}, {84, 14181, false}},
      {"nothing", {5, 99, false}, {}, {}, {5, 99, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because ima_adpcm_decode advances the state it is given and that
    // state is compared afterwards.
    ImaAdpcmState state = c.start;
    EXPECT_EQ(ima_adpcm_decode(state, c.bytes), c.samples);
    EXPECT_EQ(state, c.end);
  }
}

TEST(ImaAdpcmDecodeTest, TheIndexClimbsByTheTableAndStopsAt88) {
  ImaAdpcmState state;
  // Ten codes of 7 from index 0 add 10 × 8 = 80.
  for (int i = 0; i < 5; ++i) (void)ima_adpcm_decode(state, Bytes{0x77});  // +8 per code
  EXPECT_EQ(state.step_index, 80);
  (void)ima_adpcm_decode(state, Bytes{0x77});
  // Two more codes would reach 96; the index is held at 88.
  EXPECT_EQ(state.step_index, 88);
  (void)ima_adpcm_decode(state, Bytes{0x40});  // +2, then -1
  // 87 and not 88: the +2 is limited to 88 before the -1 is applied, so the limit acts after each
  // nibble and not once per byte.
  EXPECT_EQ(state.step_index, 87);
  (void)ima_adpcm_decode(state, Bytes{0x66});  // +6 twice, limited
  EXPECT_EQ(state.step_index, 88);
}

// Chunks of 3, 3 and 2 bytes must match a single call in both samples and end state, so everything
// the decoder needs between calls has to live in the state object the caller passes back.
TEST(ImaAdpcmDecodeTest, StateCarriesAcrossCalls) {
  const Bytes bytes = {0x70, 0x8F, 0x12, 0x3C, 0xD4, 0x08, 0x71, 0x9A};
  ImaAdpcmState whole;
  const Samples expected = ima_adpcm_decode(whole, bytes);
  ImaAdpcmState split;
  Samples got;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // The last chunk is shorter: at = 6 leaves min(3, 2) = 2 bytes.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    const Samples part = ima_adpcm_decode(split, std::span(bytes).subspan(at, n));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(split, whole);
}

// One frame for condition_pcm: the input samples, the gain in dB and the exact output expected.
struct ConditionCase {
  std::string name;
  Samples in;
  float gain_db;
  Samples out;
};

TEST(ConditionPcmTest, SmoothsInnerSamplesAndAppliesTheGain) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In "full scale" the inner sums reach 4 × 32767 = 131068, beyond int16, so the sum must be
  // formed in a wider type; index 3 gives (32767 - 65536 - 32768) >> 2 = -65537 >> 2 = -16385. For
  // the gain, 10^(24/20) = 15.849 turns 1000 into 15849, and -24 dB turns it into 63.1, which
  // rounds to 63.
  const ConditionCase cases[] = {
      {"smoothing", {100, 200, 100}, 0.0f, {100, 150, 100}},
      {"edges pass", {1000, 0, 0, -1000}, 0.0f, {1000, 250, -250, -1000}},
      // (x[i-1] + 2 x[i] + x[i+1]) >> 2 rounds towards minus infinity.
      {"shift rounds down", {0, -1, 0, 1, 0}, 0.0f, {0, -1, 0, 0, 0}},
      {"full scale stays in range", {32767, 32767, 32767, -32768, -32768, -32768}, 0.0f,
       {32767, 32767, 16383, -16385, -32768, -32768}},
      {"empty", {}, 0.0f, {}},
      {"one sample", {-7}, 0.0f, {-7}},
      {"two samples", {5, -7}, 0.0f, {5, -7}},
      // 10^(6/20) = 1.99526: 199.53 rounds to 200, 99.76 to 100, -199.53 to -200.
      {"+6 dB", {100, 100, 100, -100}, 6.0f, {200, 200, 100, -200}},
      {"+24 dB", {1000, 1000, 1000}, 24.0f, {15849, 15849, 15849}},
      {"-24 dB", {1000, 1000, 1000}, -24.0f, {63, 63, 63}},
      {"limited to +24 dB", {1000, 1000, 1000}, 40.0f, {15849, 15849, 15849}},
      {"limited to -24 dB", {1000, 1000, 1000}, -90.0f, {63, 63, 63}},
      {"saturates high", {32767, 30000, 32767}, 24.0f, {32767, 32767, 32767}},
      {"saturates low", {-32768, -30000, -32768}, 24.0f, {-32768, -32768, -32768}},
      {"NaN is 0 dB", {100, 200, 100}, nan, {100, 150, 100}},
      {"infinity is 0 dB", {100, 200, 100}, inf, {100, 150, 100}},
      {"minus infinity is 0 dB", {100, 200, 100}, -inf, {100, 150, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(condition_pcm(c.in, c.gain_db), c.out);
  }
}

}  // namespace
}  // namespace quelto::core
