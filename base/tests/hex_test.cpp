/*
 * Tests the hex helpers: single digit values, byte strings, 32-bit values with and without a 0x
 * prefix, and formatting at a fixed width in either case.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace quelto::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, DigitValuesInEitherCaseAndNothingElse) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xC3', -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
    EXPECT_EQ(is_hex_digit(c.c), c.value >= 0) << c.c;
  }
}

TEST(Hex, ParsesBytesOnlyFromAnEvenRunOfDigits) {
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
      {"DeAdBeEf", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
      {"abc", std::nullopt},   // odd count
      {"0g", std::nullopt},
      {"0x12", std::nullopt},  // no prefix here
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_bytes(c.text), c.bytes) << c.text;
}

TEST(Hex, ParsesThirtyTwoBitValuesAndCodes) {
  const struct {
    const char* digits;
    std::optional<std::uint32_t> value;
  } values[] = {
      {"", std::nullopt},
      {"0", 0u},
      {"80004005", 0x80004005u},
      {"ffffffff", 0xFFFFFFFFu},
      {"100000000", std::nullopt},  // one bit too many
      {"000000001", 1u},            // leading zeros do not count against the width
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"12 ", std::nullopt},
  };
  for (const auto& c : values) EXPECT_EQ(parse_hex_u32(c.digits), c.value) << c.digits;

  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } codes[] = {
      {"0x80070005", 0x80070005u},
      {"0X8007048f", 0x8007048Fu},
      {"0x", std::nullopt},
      {"80004005", std::nullopt},
      {"x1", std::nullopt},
      {"0x1z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : codes) EXPECT_EQ(parse_hex_code(c.text), c.value) << c.text;
}

TEST(Hex, FormatsInTheCaseAsked) {
  const Bytes bytes{0x00, 0x0A, 0xBC, 0xFF};
  EXPECT_EQ(format_hex_bytes(bytes), "000abcff");
  EXPECT_EQ(format_hex_bytes(bytes, HexCase::upper), "000ABCFF");
  EXPECT_EQ(format_hex_bytes(Bytes{}), "");
  // The second argument sets the digit count: shorter values are padded with zeros, and longer
  // ones keep only their low digits, so 0x1ABCD at width 4 gives "abcd".
  EXPECT_EQ(format_hex(0xE4AAEC123456ull, 12, HexCase::upper), "E4AAEC123456");
  EXPECT_EQ(format_hex(0xAB, 4), "00ab");
  EXPECT_EQ(format_hex(0x1ABCD, 4), "abcd");  // only the low digits
  EXPECT_EQ(format_hex(0, 0), "");
  // Upper-case output reads back to the same bytes.
  EXPECT_EQ(parse_hex_bytes(format_hex_bytes(bytes, HexCase::upper)), bytes);
}

}  // namespace
}  // namespace quelto::base
