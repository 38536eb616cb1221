#pragma once
// The simulated remote's IMA ADPCM encoder: the inverse of the IMA/DVI decoder the program
// uses (89-entry step table, index adjustments -1 -1 -1 -1 2 4 6 8), two codes per byte,
// high nibble first. The encoder keeps the decoder's state exactly, so a decoder fed the
// same bytes from the same state reproduces its predictor and step index.

#include <cstdint>
#include <span>
#include <vector>

namespace quelto::winport::detail {

class AdpcmEncoder {
 public:
  // Encodes an even number of samples into samples.size() / 2 bytes.
  std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples);
  std::uint8_t encode_sample(std::int16_t sample);

  std::int16_t predictor() const { return static_cast<std::int16_t>(predictor_); }
  std::uint8_t step_index() const { return static_cast<std::uint8_t>(index_); }
  void reset() {
    predictor_ = 0;
    index_ = 0;
  }

 private:
  std::int32_t predictor_ = 0;
  int index_ = 0;
};

// The step table, for tests that decode what the encoder wrote.
extern const std::int16_t kImaStepTable[89];
extern const int kImaIndexTable[8];

}  // namespace quelto::winport::detail
