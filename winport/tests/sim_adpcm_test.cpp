/*
 * Checks the encoder against a local decoder. Each output byte holds two 4-bit codes, high nibble
 * first, so decoding from a zero state must reproduce the tone closely and end in the encoder's
 * own predictor and step index. The tone comes from VoiceSource at 16000 Hz. Further tests pin the
 * nibble order on a two-sample input and check that reset makes the encoder match a fresh one byte
 * for byte.
 */
#include "winport/sim/sim_adpcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "winport/sim/ble_sim.h"

namespace quelto::winport::detail {
namespace {

// The decoder as the program applies it: high nibble first, from a given state.
struct Decoder {
  // Starts at 0 with index 0, the state a fresh or reset encoder starts from, so no header is
  // needed to decode a stream.
  int predictor = 0;
  int index = 0;

  std::vector<std::int16_t> decode(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> out;
    for (std::uint8_t b : bytes) {
      out.push_back(step(b >> 4));
      out.push_back(step(b & 0xF));
    }
    return out;
  }
  // The difference is step/8, plus step, step/2 and step/4 for bits 2, 1 and 0, with bit 3 as the
  // sign; for a step of 16 and code 0x7 that is 2+16+8+4 = 30.
  std::int16_t step(int code) {
    const int s = kImaStepTable[index];
    int diff = s >> 3;
    if (code & 4) diff += s;
    if (code & 2) diff += s >> 1;
    if (code & 1) diff += s >> 2;
    // Clamping keeps a large overshoot in the int16 range instead of wrapping it.
    predictor = std::clamp((code & 8) ? predictor - diff : predictor + diff, -32768, 32767);
    // Only the three magnitude bits pick the index change, and the index stays within the table's
    // 0..88.
    index = std::clamp(index + kImaIndexTable[code & 7], 0, 88);
    return static_cast<std::int16_t>(predictor);
  }
};

std::vector<std::int16_t> tone(std::size_t n, double hz, double amplitude) {
  const VoiceSource source = VoiceSource::tone(hz, amplitude);
  std::vector<std::int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = source.sample(i, 16000);
  return pcm;
}

TEST(SimAdpcm, DecodingWhatItEncodedFollowsTheSignalAndTheEncoderState) {
  const auto pcm = tone(1600, 440, 0.5);
  AdpcmEncoder encoder;
  const auto bytes = encoder.encode(pcm);
  // Two samples per byte: 1600 samples give 800 bytes.
  ASSERT_EQ(bytes.size(), pcm.size() / 2);

  Decoder decoder;
  const auto decoded = decoder.decode(bytes);
  ASSERT_EQ(decoded.size(), pcm.size());
  EXPECT_EQ(decoder.predictor, encoder.predictor());
  EXPECT_EQ(decoder.index, encoder.step_index());

  // After the step size has adapted (a few ms), the decoded tone tracks the input closely.
  double error = 0;
  double signal = 0;
  // The first 200 samples (12.5 ms at 16 kHz) are skipped while the step grows from index 0.
  for (std::size_t i = 200; i < pcm.size(); ++i) {
    error += std::pow(decoded[i] - pcm[i], 2);
    signal += std::pow(pcm[i], 2);
  }
  // 20 dB means the error energy is under 1% of the signal energy.
  EXPECT_GT(10 * std::log10(signal / error), 20.0);
}

TEST(SimAdpcm, TheFirstCodeOfAByteIsItsHighNibble) {
  AdpcmEncoder encoder;
  // A large positive step then a large negative one: codes 0x7 then a code with bit 3.
  const std::vector<std::int16_t> pcm = {30000, -30000};
  const auto bytes = encoder.encode(pcm);
  ASSERT_EQ(bytes.size(), 1u);
  // From predictor 0, a jump to 30000 sets all three magnitude bits; the sign bit of the fall to
  // -30000 lands in the low nibble.
  EXPECT_EQ(bytes[0] >> 4, 0x7);
  EXPECT_NE(bytes[0] & 0x8, 0);
}

TEST(SimAdpcm, ResetStartsTheNextStreamFromRest) {
  AdpcmEncoder encoder;
  (void)encoder.encode(tone(480, 1000, 0.8));
  // This guards that the first stream really moved the state, so the reset below is tested.
  ASSERT_NE(encoder.step_index(), 0);
  encoder.reset();
  EXPECT_EQ(encoder.predictor(), 0);
  EXPECT_EQ(encoder.step_index(), 0);
  const auto pcm = tone(240, 300, 0.4);
  AdpcmEncoder reference;
  EXPECT_EQ(encoder.encode(pcm), reference.encode(pcm));
}

}  // namespace
}  // namespace quelto::winport::detail
