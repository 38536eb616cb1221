/*
 * Checks the JSON reader from the outside. parse either yields a value or fails with a message
 * that ends in a line and column, and the table of bad texts pins both the message and that
 * position for each input. Further tests cover how a number literal picks an integer or float
 * kind, that a repeated object key keeps its last value, string unescaping and the 128-level
 * nesting limit. The last tests cover the two byte-order-mark helpers and the token tape that
 * tokenize produces, with its end offsets and close links.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace quelto::base::json {
namespace {

// One failing input, paired with the exact message parse must return for it, position included.
struct BadText {
  std::string text;
  std::string error;
};

class ReaderErrorTest : public ::testing::TestWithParam<BadText> {};

// The failure is asserted first so that error() is only read on a failed result. The text is
// streamed into each message so a failing row names its own input.
TEST_P(ReaderErrorTest, FailsWithPosition) {
  auto parsed = parse(GetParam().text);
  ASSERT_FALSE(parsed.has_value()) << GetParam().text;
  EXPECT_EQ(parsed.error(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderErrorTest,
    ::testing::Values(
        // Empty text and whitespace only.
        BadText{"", "EOF while parsing a value at line 1 column 0"},
        BadText{" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        // One value, then only whitespace.
        BadText{"{} x", "trailing characters at line 1 column 4"},
        BadText{"{}{}", "trailing characters at line 1 column 3"},
        BadText{"1 2", "trailing characters at line 1 column 3"},
        BadText{"\"a\"\n\n  ,", "trailing characters at line 3 column 3"},
        // Whitespace is space, tab, line feed and carriage return only.
        BadText{"\f{}", "expected value at line 1 column 1"},
        BadText{"{}\v", "trailing characters at line 1 column 3"},
        BadText{"\xC2\xA0{}", "expected value at line 1 column 1"},
        // A zero byte ends nothing.
        BadText{std::string("{}\0", 3), "trailing characters at line 1 column 3"},
        BadText{std::string("[\0]", 3), "expected value at line 1 column 2"},
        // A byte-order mark is not skipped.
        BadText{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        BadText{"\xEF\xBB\xBF", "expected value at line 1 column 1"},
        // Not RFC 8259.
        BadText{"[1,]", "trailing comma at line 1 column 4"},
        BadText{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        BadText{"// c\n{}", "expected value at line 1 column 1"},
        BadText{"'a'", "expected value at line 1 column 1"},
        BadText{"NaN", "expected value at line 1 column 1"},
        BadText{"[Infinity]", "expected value at line 1 column 2"},
        BadText{"{a:1}", "key must be a string at line 1 column 2"},
        BadText{"{1:2}", "key must be a string at line 1 column 2"},
        BadText{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        BadText{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        BadText{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        BadText{"trux", "expected ident at line 1 column 4"},
        BadText{"[01]", "expected `,` or `]` at line 1 column 3"},
        BadText{"-x", "invalid number at line 1 column 2"},
        BadText{"1.e5", "invalid number at line 1 column 3"},
        BadText{"1e400", "number out of range at line 1 column 5"},
        BadText{"\"\\x\"", "invalid escape at line 1 column 3"},
        BadText{"\"\\u12\"", "invalid escape at line 1 column 6"},
        BadText{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        BadText{"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
        BadText{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        BadText{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Cut short.
        BadText{"[", "EOF while parsing a value at line 1 column 1"},
        BadText{"[1", "EOF while parsing a list at line 1 column 2"},
        BadText{"[1,", "EOF while parsing a value at line 1 column 3"},
        BadText{"{", "EOF while parsing an object at line 1 column 1"},
        BadText{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        BadText{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        BadText{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        BadText{"\"abc", "EOF while parsing a string at line 1 column 4"},
        BadText{"tru", "EOF while parsing a value at line 1 column 3"},
        BadText{"-", "EOF while parsing a value at line 1 column 1"},
        // Positions count lines from 1 and the bytes of the line read so far.
        BadText{"{\n  \"a\": 1,\n  x\n}", "key must be a string at line 3 column 3"},
        BadText{"[\r\n1,\r\n]", "trailing comma at line 3 column 1"}));

// Integer literals are sorted by sign: a non-negative one stays unsigned and a negative one
// becomes signed 64-bit. Anything with a fraction or an exponent becomes a float, even when its
// value is whole, as 1.0 and 1e3 show.
TEST(ReaderTest, NumbersKeepTheirKinds) {
  auto v = parse(R"([0, 18446744073709551615, -1, -9223372036854775808, -0, 1.0, 1e3,
                     18446744073709551616, -9223372036854775809])");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Array& a = *v->as_array();
  // Nine literals over two lines; the line break between them is ordinary whitespace.
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0].kind(), Kind::unsigned_integer);
  EXPECT_EQ(*a[1].if_u64(), 18446744073709551615u);
  EXPECT_EQ(*a[2].if_i64(), -1);
  // The smallest signed 64-bit value still fits and stays an integer, but the last element, one
  // below it, does not.
  EXPECT_EQ(*a[3].if_i64(), INT64_MIN);
  EXPECT_EQ(a[4], Value(0));  // kept as the non-negative integer it is
  EXPECT_EQ(*a[5].if_f64(), 1.0);
  EXPECT_EQ(*a[6].if_f64(), 1000.0);
  // Beyond the 64-bit ranges an integer literal is read as a float.
  EXPECT_EQ(*a[7].if_f64(), 18446744073709551616.0);
  EXPECT_EQ(*a[8].if_f64(), -9223372036854775809.0);
}

// The later of two equal keys wins outright, even when both values are objects. The second `a`
// replaces `{"x": 1}` instead of merging with it, and `b` ends as 2.
TEST(ReaderTest, RepeatedKeyKeepsItsLastValue) {
  auto v = parse(R"({"b": 1, "a": {"x": 1}, "b": 2, "a": {"y": 2}})");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);
  // Members are held in key order, not document order, so `a` comes first although `b` was written
  // first.
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(*o.find("b"), Value(2));
  EXPECT_EQ(*o.find("a"), Value(Object::from_members({{"y", Value(2)}})));
}

TEST(ReaderTest, StringsAreUnescaped) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "中文"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Array& a = *v->as_array();
  EXPECT_EQ(*a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].as_string(), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(*a[2].as_string(), "中文");
}

TEST(ReaderTest, TrailingWhitespaceIsAccepted) {
  // Each text ends only in bytes from the accepted whitespace set; any other trailing byte fails,
  // as the table above shows.
  for (std::string text : {"{} \t\r\n", "1\n", "\n\t[ ]\r\n", "null "}) {
    EXPECT_TRUE(parse(text).has_value()) << text;
  }
}

// Arrays and objects count toward the same depth. 128 nested levels parse, and a 129th fails at
// the byte that opened it: column 129, since every byte before it is a `[`.
TEST(ReaderTest, NestingStopsAt128Levels) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // Each level is an object holding the next under key `a`, so the limit applies to objects just
  // as it does to arrays.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 128; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(parse(objects).has_value());

  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 129");
}

TEST(ReaderTest, ByteOrderMarkHelpers) {
  EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");  // one only
  EXPECT_EQ(strip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(strip_utf8_bom("{}"), "{}");
  EXPECT_EQ(strip_leading_feff("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");  // every one
  EXPECT_EQ(strip_leading_feff("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
  EXPECT_EQ(strip_leading_feff(""), "");
  EXPECT_TRUE(parse(strip_leading_feff("\xEF\xBB\xBF\xEF\xBB\xBF{}")).has_value());
}

// Each token's end is the offset just past its last byte: `true` spans offsets 5 to 8 of `[12
// ,true`, so its end is 9. Commas make no tokens, which is why `true` is token 2. The tape holds
// eight tokens: `[`, 12, true, "ab", `{`, `}`, `]` and the end marker.
TEST(ReaderTest, TapePositionsAreWhereReadingStopped) {
  // A number's position excludes the byte the lexer looked at after it.
  const Tape tape = tokenize("[12 ,true,\"ab\",{}]");
  ASSERT_GE(tape.tokens.size(), 8u);
  EXPECT_EQ(tape.tokens[0].end, 1u);  // [
  EXPECT_EQ(tape.tokens[1].end, 3u);  // 12
  EXPECT_EQ(tape.tokens[2].end, 9u);  // true
  EXPECT_EQ(tape.tokens[3].end, 14u);  // "ab"
  EXPECT_EQ(tape.tokens[4].end, 16u);  // {
  // An opening token's close holds the index of its matching closing token; here the `]` is token
  // 6.
  EXPECT_EQ(tape.tokens[0].v.close, 6u);
  // With no byte after the number, its end is just the text length.
  EXPECT_EQ(tokenize("12").tokens[0].end, 2u);  // ended by the end of the text
  EXPECT_EQ(tape.tokens.back().kind, TokenKind::end_of_input);
}

// Tokenizing stops at the first fault. The tape holds the three good tokens, then one error token
// whose text is the message, and no end marker follows it.
TEST(ReaderTest, SyntaxErrorKeepsTheTokensBeforeIt) {
  const Tape tape = tokenize("[1, true, x]");
  ASSERT_EQ(tape.tokens.size(), 4u);
  EXPECT_EQ(tape.tokens[1].kind, TokenKind::unsigned_integer);
  EXPECT_EQ(tape.tokens[2].kind, TokenKind::boolean);
  EXPECT_EQ(tape.tokens[3].kind, TokenKind::error);
  EXPECT_EQ(tape.str(tape.tokens[3]), "expected value");
}

}  // namespace
}  // namespace quelto::base::json
