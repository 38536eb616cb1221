// What a simulated remote's microphone hears: silence, a tone, or recorded 16 kHz audio.

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

#include "winport/sim/ble_sim.h"

namespace quelto::winport {

namespace {

// Reads four bytes at `at` as a little-endian unsigned integer, so bytes 10 00 00 00 give 16.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}

}  // namespace

VoiceSource VoiceSource::silence() { return VoiceSource(); }

VoiceSource VoiceSource::tone(double hz, double amplitude) {
  VoiceSource s;
  s.tone_hz_ = hz;
  // The amplitude is clamped to [0, 1], so the peak never exceeds 32767 in sample().
  s.amplitude_ = std::clamp(amplitude, 0.0, 1.0);
  return s;
}

VoiceSource VoiceSource::samples(std::vector<std::int16_t> pcm_16k) {
  VoiceSource s;
  // The samples sit behind a shared pointer to const, so they cannot change after construction.
  s.pcm_ = std::make_shared<const std::vector<std::int16_t>>(std::move(pcm_16k));
  return s;
}

base::Expected<VoiceSource, std::string> VoiceSource::wav_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string data = buf.str();
  const std::string bad = path.string() + " is not a 16-bit PCM WAV file at 16000 Hz";
  // The whole file is read first. The RIFF header needs at least 12 bytes, with "RIFF" at 0 and
  // "WAVE" at 8.
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return base::fail(bad);
  std::uint16_t channels = 0;
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= data.size();) {
    const std::string id = data.substr(at, 4);
    const std::uint32_t size = le32(data, at + 4);
    const std::size_t body = at + 8;
    // Rejects a chunk whose declared size runs past the end of the file, before any of its body is
    // read.
    if (size > data.size() - body) return base::fail(bad);
    if (id == "fmt " && size >= 16) {
      const std::uint16_t format = le16(data, body);
      channels = le16(data, body + 2);
      const std::uint32_t rate = le32(data, body + 4);
      const std::uint16_t bits = le16(data, body + 14);
      // Accepts only PCM (format 1), mono or stereo, 16000 Hz, 16 bits. The 16-byte minimum chunk
      // size guarantees the bits field at offset 14 lies inside it.
      format_ok = format == 1 && (channels == 1 || channels == 2) && rate == 16000 && bits == 16;
      if (!format_ok) return base::fail(bad);
    } else if (id == "data") {
      // A data chunk before any valid fmt chunk fails, because the frame size is not known yet.
      if (!format_ok) return base::fail(bad);
      const std::size_t frame = 2u * channels;
      std::vector<std::int16_t> pcm;
      pcm.reserve(size / frame);
      for (std::size_t i = body; i + frame <= body + size; i += frame) {
        int sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += static_cast<std::int16_t>(le16(data, i + 2 * c));
        // Channels are averaged with truncating integer division, so a stereo frame of 1000 and
        // -201 gives 399. A trailing partial frame is dropped.
        pcm.push_back(static_cast<std::int16_t>(sum / channels));
      }
      return samples(std::move(pcm));
    }
    at = body + size + (size & 1);  // chunks are padded to even lengths
  }
  // Reached when the chunks end without a data chunk.
  return base::fail(bad);
}

std::int16_t VoiceSource::sample(std::uint64_t index, std::uint32_t rate) const {
  if (pcm_) {
    // Recorded audio is 16 kHz; an 8 kHz stream takes every other sample.
    const std::uint64_t at = rate == 16000 ? index : index * (16000 / std::max<std::uint32_t>(rate, 1));
    // Past the end of the recording the source is silent.
    return at < pcm_->size() ? (*pcm_)[at] : std::int16_t{0};
  }
  if (tone_hz_ <= 0 || amplitude_ <= 0 || rate == 0) return 0;
  const double t = static_cast<double>(index) / rate;
  // For example, a 1000 Hz tone at amplitude 1 sampled at 16000 Hz gives t = 0.00025 at index 4.
  // The phase is then π/2, and the sample is 32767.
  return static_cast<std::int16_t>(std::lround(amplitude_ * 32767.0 * std::sin(2 * std::numbers::pi * tone_hz_ * t)));
}

std::optional<std::chrono::milliseconds> VoiceSource::duration() const {
  if (!pcm_) return std::nullopt;
  // At 16 samples per millisecond, 16000 samples give 1000 ms. Silence and tones have no end and
  // return nullopt.
  return std::chrono::milliseconds(pcm_->size() / 16);
}

}  // namespace quelto::winport
