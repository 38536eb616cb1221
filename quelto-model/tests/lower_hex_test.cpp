/*
 * Checks that to_lower_hex writes two lower-case digits per byte and gives empty text for no
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "quelto-model/lower_hex.h"

namespace quelto::model {
namespace {

TEST(LowerHexTest, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(to_lower_hex({}), "");
  const unsigned char two[] = {0x0F, 0xA0};
  EXPECT_EQ(to_lower_hex(two), "0fa0");
  unsigned char digest[32];
  // Bytes 7, 15 and 23 start the text as 070f17; bytes 231, 239, 247 and 255 end it as e7eff7ff.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 8 + 7);
  const std::string text = to_lower_hex(digest);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "070f17");
  EXPECT_EQ(text.substr(56), "e7eff7ff");
}

}  // namespace
}  // namespace quelto::model
