// Command bytes per protocol version and the reading of every control message layout.

#include "quelto-core/atvv_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelto::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using model::AtvvCapabilities;

struct EncodeCase {
  AtvvCommandKind kind;
  std::uint8_t argument;
  std::uint16_t version;
  std::optional<Bytes> bytes;
};

TEST(AtvvControlEncodeTest, CommandBytesFollowTheRemotesVersion) {
  const EncodeCase cases[] = {
      // GET_CAPS is the same whatever the version and argument.
      {AtvvCommandKind::get_caps, 0, 0, Bytes{0x0A, 0x01, 0x00, 0x00, 0x03, 0x03}},
      {AtvvCommandKind::get_caps, 9, 0x0100, Bytes{0x0A, 0x01, 0x00, 0x00, 0x03, 0x03}},
      // 1.x: MIC_OPEN carries no codec; MIC_CLOSE and MIC_EXTEND carry the stream id.
      {AtvvCommandKind::mic_open, 2, 0x0100, Bytes{0x0C, 0x00}},
      {AtvvCommandKind::mic_close, 7, 0x0100, Bytes{0x0D, 0x07}},
      {AtvvCommandKind::mic_extend, 7, 0x0100, Bytes{0x0E, 0x07}},
      {AtvvCommandKind::mic_extend, 3, 0xFFFF, Bytes{0x0E, 0x03}},
      // 0.x: MIC_OPEN names the codec as 00 then the codec; MIC_CLOSE is the opcode alone;
      // MIC_EXTEND does not exist.
      {AtvvCommandKind::mic_open, 2, 0x0004, Bytes{0x0C, 0x00, 0x02}},
      {AtvvCommandKind::mic_open, 1, 0x00FF, Bytes{0x0C, 0x00, 0x01}},
      {AtvvCommandKind::mic_close, 7, 0x0004, Bytes{0x0D}},
      {AtvvCommandKind::mic_extend, 7, 0x0004, std::nullopt},
      {AtvvCommandKind::mic_extend, 7, 0x00FF, std::nullopt},
      // A kind the protocol does not have encodes to nothing.
      {static_cast<AtvvCommandKind>(4), 0, 0x0100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.kind) << " version " << c.version);
    EXPECT_EQ(atvv_control_encode({c.kind, c.argument, c.version}), c.bytes);
  }
}

AtvvCapabilities caps(std::uint16_t version, std::uint8_t codecs, std::uint8_t interaction, std::uint64_t frame_size) {
  const bool k16 = (codecs & 0x02) != 0;
  return AtvvCapabilities{version, codecs, interaction, frame_size, static_cast<std::uint8_t>(k16 ? 2 : 1),
                          k16 ? 16000u : 8000u};
}

const AtvvError kTooShort = AtvvError::of(AtvvErrorKind::packet_too_short);

struct ParseCase {
  std::string name;
  Bytes payload;
  base::Expected<AtvvNotification, AtvvError> expected;
};

TEST(AtvvParseControlTest, ReadsEachMessageLayout) {
  const ParseCase cases[] = {
      {"empty", {}, base::fail(kTooShort)},
      // AUDIO_STOP: nothing after the opcode is read.
      {"stop", {0x00}, AtvvAudioStop{}},
      {"stop with trailing bytes", {0x00, 0x05, 0x06}, AtvvAudioStop{}},
      {"search", {0x08}, AtvvSearch{}},
      // AUDIO_START: each field only when the message reaches it.
      {"start 1 byte", {0x04}, AtvvAudioStart{0, std::nullopt, std::nullopt}},
      {"start 2 bytes", {0x04, 0x03}, AtvvAudioStart{0, 0x03, std::nullopt}},
      {"start 3 bytes", {0x04, 0x03, 0x02}, AtvvAudioStart{0, 0x03, 0x02}},
      {"start 4 bytes", {0x04, 0x01, 0x02, 0x09}, AtvvAudioStart{9, 0x01, 0x02}},
      {"start 5 bytes", {0x04, 0x01, 0x01, 0x09, 0xFF}, AtvvAudioStart{9, 0x01, 0x01}},
      // AUDIO_SYNC: bytes 1-3 unread, predicted value signed big-endian, step index as sent.
      {"sync", {0x0A, 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x30}, AtvvAudioSync{0x0102, 0x30}},
      {"sync negative, index beyond the table", {0x0A, 0, 0, 0, 0xFF, 0x9C, 0x78}, AtvvAudioSync{-100, 120}},
      {"sync 6 bytes", {0x0A, 0, 0, 0, 0x01, 0x02}, base::fail(kTooShort)},
      // GET_CAPS_RESP 1.x.
      {"caps 1.x", {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x86}, caps(0x0100, 0x03, 0x01, 134)},
      {"caps 1.x frame size 0", {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00}, caps(0x0100, 0x03, 0x01, 120)},
      {"caps 1.x 9 bytes", {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x78, 0x00, 0x00}, caps(0x0100, 0x03, 0x01, 120)},
      {"caps 1.x big frame", {0x0B, 0x02, 0x05, 0x02, 0x00, 0x01, 0x2C}, caps(0x0205, 0x02, 0x00, 300)},
      {"caps 1.x 8 kHz only", {0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x78}, caps(0x0100, 0x01, 0x01, 120)},
      {"caps 1.x no codec", {0x0B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00}, caps(0x0100, 0x00, 0x00, 120)},
      // The two-byte codec form: byte 3 zero, nine bytes or more, a codec bit in byte 4.
      {"caps two-byte form", {0x0B, 0x01, 0x00, 0x00, 0x03, 0x00, 0x78, 0x00, 0x00}, caps(0x0100, 0x03, 0x03, 120)},
      {"caps two-byte form 16 kHz only", {0x0B, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
       caps(0x0100, 0x02, 0x03, 120)},
      {"caps byte 3 zero, no codec bit in byte 4", {0x0B, 0x01, 0x00, 0x00, 0x04, 0x00, 0x78, 0x00, 0x00},
       caps(0x0100, 0x00, 0x04, 120)},
      {"caps byte 3 zero, 7 bytes", {0x0B, 0x01, 0x00, 0x00, 0x03, 0x00, 0x78}, caps(0x0100, 0x00, 0x03, 120)},
      {"caps 1.x 6 bytes", {0x0B, 0x01, 0x00, 0x03, 0x01, 0x00}, base::fail(kTooShort)},
      // GET_CAPS_RESP 0.x: codecs from byte 4, no interaction, nine bytes needed.
      {"caps 0.x", {0x0B, 0x00, 0x04, 0x00, 0x03, 0x00, 0x86, 0x00, 0x14}, caps(0x0004, 0x03, 0x00, 134)},
      {"caps 0.x 8 kHz", {0x0B, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14}, caps(0x00FF, 0x01, 0x00, 120)},
      {"caps 0.x 7 bytes", {0x0B, 0x00, 0x04, 0x00, 0x03, 0x00, 0x86}, base::fail(kTooShort)},
      {"caps 0.x 8 bytes", {0x0B, 0x00, 0x04, 0x00, 0x03, 0x00, 0x86, 0x00}, base::fail(kTooShort)},
      {"caps 2 bytes", {0x0B, 0x01}, base::fail(kTooShort)},
      // Every other opcode is reported back, whatever its length.
      {"unknown 0x01", {0x01}, AtvvUnknown{0x01}},
      {"unknown 0x05", {0x05, 0x00}, AtvvUnknown{0x05}},
      {"unknown 0x09", {0x09}, AtvvUnknown{0x09}},
      {"unknown 0x0C", {0x0C, 0x00}, AtvvUnknown{0x0C}},
      {"unknown 0xFF", {0xFF}, AtvvUnknown{0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = atvv_parse_control(c.payload);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

}  // namespace
}  // namespace quelto::core
