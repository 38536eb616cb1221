/*
 * Checks the shell's HTTP text helpers against fixed inputs: percent decoding that either yields
 * UTF-8 without NUL or refuses, Accept-Encoding matching with q=0 refusal, and Authorization and
 * Content-Type parsing.
 */
#include "shell/url.h"

#include <gtest/gtest.h>

namespace quelto::shell {
namespace {

TEST(PercentDecodeTest, DecodesOrRefuses) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Each row pairs an input with its decoded text or nullopt; escapes are checked in both hex
  // cases, and a lone or short escape fails before any UTF-8 check.
  const Case cases[] = {
      {"get_settings", "get_settings"},
      {"plugin%3Awindow%7Ctheme", "plugin:window|theme"},
      {"a+b", "a+b"},
      {"%E4%BD%A0", "你"},
      {"%e4%bd%a0", "你"},
      {"%", std::nullopt},
      {"abc%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},          // not UTF-8
      {"%C0%80", std::nullopt},       // overlong
      {"%ED%A0%80", std::nullopt},    // surrogate
      {"a%00b", std::nullopt},        // NUL
  };
  // Streaming the input into the failure message makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(AcceptEncodingTest, FindsCodingsAndHonoursQZero) {
  EXPECT_TRUE(accepts_encoding("gzip, deflate, br, zstd", "br"));
  EXPECT_TRUE(accepts_encoding("BR;q=0.5", "br"));
  EXPECT_FALSE(accepts_encoding("gzip, deflate", "br"));
  EXPECT_FALSE(accepts_encoding("br;q=0", "br"));
  EXPECT_FALSE(accepts_encoding("br;q=0.000", "br"));
  // A coding must match a whole list item, so "brotli" does not count as "br".
  EXPECT_FALSE(accepts_encoding("brotli", "br"));
  EXPECT_FALSE(accepts_encoding("", "br"));
}

TEST(HeaderTest, BearerTokenAndMediaType) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), "");
  EXPECT_EQ(bearer_token("Bearer"), "");
  EXPECT_EQ(media_type("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(media_type(""), "");
}

}  // namespace
}  // namespace quelto::shell
