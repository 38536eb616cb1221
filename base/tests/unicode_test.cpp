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
