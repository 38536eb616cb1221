#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelto::base {
namespace {

TEST(Base64, EncodesCanonicallyAndReadsItBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text);
    EXPECT_EQ(decode_base64_strict(text), std::optional<std::string>(bytes)) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decode_base64_strict(encode_base64(all)), all);
}

TEST(Base64, RefusesEveryOtherSpellingOfTheSameBytes) {
  const std::string_view refused[] = {
      "Zg",         // padding left out
      "Zg=",        // padding short
      "Zg===",      // surplus padding
      "Zm8",        // padding left out
      "Zh==",       // non-zero trailing bits (4 spare bits)
      "Zm9=",       // non-zero trailing bits (2 spare bits)
      "Zm9v\n",     // a line break
      "Zm 9v",      // a space
      " Zm9v",      // leading whitespace
      "Zm9v====",   // a group of padding only
      "Z===",       // one data character in the last group
      "Zg==Zm9v",   // padding before more data
      "Zm=v",       // padding inside a group
      "Zm9-",       // the URL-safe alphabet
      "Zm9_",
      "Zm9v\r\n",
  };
  for (std::string_view text : refused) EXPECT_EQ(decode_base64_strict(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quelto::base
