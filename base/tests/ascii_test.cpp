/*
 * Tests the ASCII-only case helpers on narrow and UTF-16 strings: the letters A to Z and a to z
 * change or compare without case, and every other byte or unit stays as it is.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace quelto::base {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
  const struct {
    const char* in;
    const char* lower;
  } cases[] = {
      {"", ""},
      {"HKEY_CURRENT_USER\\Software", "hkey_current_user\\software"},
      {"@[`{", "@[`{"},                         // the neighbours of A-Z and a-z
      {"\xC3\x84pfel \xCE\xA3", "\xC3\x84pfel \xCE\xA3"},  // Ä and Σ are not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_to_lower(std::string_view(c.in)), c.lower) << c.in;
  EXPECT_EQ(ascii_to_upper(std::u16string_view(u"bthle\\dev_e4aa\u00e4z")), u"BTHLE\\DEV_E4AA\u00e4Z");
}

TEST(Ascii, ComparesIgnoringAsciiCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"BthUsb", "bthusb", true},
      {"HKCU", "hkcu", true},
      {"exe", "exe ", false},
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ outside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, PrefixIgnoringAsciiCase) {
  EXPECT_TRUE(starts_with_ignoring_ascii_case(u"bthle\\dev_e4aaec123456\\7", u"BTHLE\\DEV_E4AAEC123456"));
  // An empty prefix starts every string.
  EXPECT_TRUE(starts_with_ignoring_ascii_case(u"abc", u""));
  // A prefix longer than the string never matches, even where the shared part agrees.
  EXPECT_FALSE(starts_with_ignoring_ascii_case(u"BTH", u"BTHLE"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case(u"BTHLF", u"BTHLE"));
}

}  // namespace
}  // namespace quelto::base
