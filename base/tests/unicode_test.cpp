#include "base/unicode.h"

#include <gtest/gtest.h>

namespace quelto::base {
namespace {

TEST(Unicode, LowerCasesWithFullMappingInTheRootLocale) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Speakers (Realtek HD)", "speakers (realtek hd)"},
      {"\u0130stanbul", "i\u0307stanbul"},  // İ becomes i + combining dot: longer than its source
      {"I", "i"},                            // root locale, not Turkish
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3", "\u03C3"},                                      // a lone sigma is not final
      {"\u03A3\u0391 \u03A3", "\u03C3\u03B1 \u03C3"},
      {"\u1E9E", "\u00DF"},                  // capital sharp s
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},
      {"\U00010400", "\U00010428"},          // outside the BMP (Deseret)
      {"\u5C0F\u7C73 RC001", "\u5C0F\u7C73 rc001"},
      {"A\xFF" "B", "a\uFFFD" "b"},          // ill-formed input is replaced, not dropped
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, TrimsWhiteSpaceCharactersAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  CABLE Input  ", "CABLE Input"},
      {"\u00A0\u3000\u2003name\u2028\u0085\u000B", "name"},  // no-break, ideographic, em space, separators
      {"a \u3000 b", "a \u3000 b"},                            // inside stays
      {"\u200Bname\uFEFF", "\u200Bname\uFEFF"},               // zero-width space and BOM are not White_Space
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_trim(c.in), c.out) << c.in;
}

TEST(Utf16ToUtf8, PairsSurrogatesAndReplacesLoneOnes) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"RC001", "RC001"},
      {u"小米蓝牙遥控器2", "小米蓝牙遥控器2"},
      {u"\u00e9\u0800", "\u00e9\u0800"},                          // two- and three-byte forms
      {std::u16string{0xD83D, 0xDE00}, "\U0001F600"},               // a pair
      {std::u16string{0xD83D, u'a'}, "\uFFFDa"},                     // high without its low
      {std::u16string{0xDE00, 0xD83D}, "\uFFFD\uFFFD"},             // reversed pair
      {std::u16string{u'x', 0xD800}, "x\uFFFD"},                     // high at the end
      {std::u16string{u'a', 0, u'b'}, std::string("a\0b", 3)},       // NUL is a character here
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

}  // namespace
}  // namespace quelto::base

namespace quelto::base {
namespace {

// Each case: the bytes, whether they are well-formed UTF-8, and their UTF-16 form with one
// U+FFFD per byte that starts no well-formed sequence.
TEST(Unicode, ValidatesAndConvertsUtf8) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", true, u""},
      {"ascii", "RC001", true, u"RC001"},
      {"two, three and four bytes", "\xC3\xA4\xE5\xB0\x8F\xF0\x9F\x98\x80", true, u"\u00E4\u5C0F\U0001F600"},
      {"NUL is a character", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
      {"lone continuation", "a\x80", false, u"a\uFFFD"},
      {"bad lead bytes", "\xC0\xC1\xF5\xFF", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong two bytes", "\xC0\xAF", false, u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", false, u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut off at the end", "x\xE5\xB0", false, u"x\uFFFD\uFFFD"},
      {"cut off by ascii", "\xE5\xB0z", false, u"\uFFFD\uFFFDz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(is_valid_utf8(raw), c.valid) << c.name;
    EXPECT_EQ(utf8_to_utf16(c.bytes), c.utf16) << c.name;
    if (c.valid) {
      EXPECT_EQ(utf16_to_utf8(c.utf16), c.bytes) << c.name;
    }
  }
}

TEST(Unicode, DecodesOneCodePointAtATime) {
  const std::string text = "a\xF0\x9F\x98\x80\xE0\x80\xAF" "b";
  std::vector<std::optional<char32_t>> seen;
  for (std::size_t i = 0; i < text.size();) seen.push_back(decode_utf8(text, i));
  const std::vector<std::optional<char32_t>> expected = {U'a', U'\U0001F600', std::nullopt, std::nullopt, std::nullopt, U'b'};
  EXPECT_EQ(seen, expected);
}

TEST(Unicode, FindsLoneSurrogatesInUtf16) {
  const struct {
    const char* name;
    std::u16string units;
    bool valid;
    const char* utf8;
  } cases[] = {
      {"empty", u"", true, ""},
      {"pair", u"x\U0001F600", true, "x\xF0\x9F\x98\x80"},
      {"lone high at the end", u"a\xD83D", false, "a\xEF\xBF\xBD"},
      {"lone high before a letter", u"\xD83Dz", false, "\xEF\xBF\xBDz"},
      {"lone low", u"\xDE00", false, "\xEF\xBF\xBD"},
      {"low then high", u"\xDE00\xD83D", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf16(c.units), c.valid) << c.name;
    EXPECT_EQ(utf16_to_utf8(c.units), c.utf8) << c.name;
  }
}

TEST(Unicode, LittleEndianUtf16Bytes) {
  const std::vector<std::uint8_t> bytes = {0x42, 0x00, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(utf16le_units(bytes), u"B\U0001F600");
  EXPECT_EQ(utf16le_bytes(u"B\U0001F600"), bytes);
  const std::vector<std::uint8_t> odd = {0x41, 0x00, 0x42};
  EXPECT_EQ(utf16le_units(odd), u"A");  // the odd last byte is dropped
}

}  // namespace
}  // namespace quelto::base
