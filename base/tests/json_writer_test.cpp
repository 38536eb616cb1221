/*
 * Tests the JSON writer's number formatting, string escaping, UTF-8 checking, layout styles and
 * serialisation of Value trees. Most tests drive a Writer through begin/end, key and value calls
 * and then move it into finish(), which yields either the text or an error. The free helpers
 * format_f64, format_f32 and append_string_literal are also checked directly. Ill-formed UTF-8
 * makes finish fail with a message that says whether a string or a path was bad, and only the
 * first failure is kept. Debug builds also check that misordered calls abort with a matching
 * message.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace quelto::base::json {
namespace {

// These non-finite values are written as null wherever they appear.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- numbers ----

struct F64Case {
  double value;
  const char* text;
};

// Whole numbers keep a ".0" so the text still reads as a float. Where the layout switches is
// worked through the rows: 1e15 has first-digit exponent 15, inside -5..15, so it stays plain.
// 1e16 has exponent 16 and becomes "1e+16". 0.000001 has exponent -6 and becomes "1e-6", while
// 0.00001 stays plain.
TEST(JsonWriterNumbers, F64ShortestInFixedLayout) {
  const F64Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.05, "0.05"},
      {1.25, "1.25"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1234567.0, "1234567.0"},
      // Plain range of the first digit's exponent: -5 to 15.
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {-0.00001, "-0.00001"},
      {0.000001, "1e-6"},
      {0.0000012345, "1.2345e-6"},
      {1.5e-7, "1.5e-7"},
      {1e100, "1e+100"},
      {-1e100, "-1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the failure message, so a failing row names itself.
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

struct F32Case {
  float value;
  const char* text;
};

// The float plain range is narrower at the top: 1e13f has exponent 13 and goes scientific, while
// 1e12f stays plain. At the bottom 0.000001f stays plain, although the double 0.000001 becomes
// "1e-6".
TEST(JsonWriterNumbers, F32ShortestAtItsOwnWidth) {
  const F32Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {2.5f, "2.5"},
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216.0"},
      // Plain range of the first digit's exponent: -6 to 12.
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {-1.5e-7f, "-1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  }
  // The width matters: the same bits widened to 64 bits need more digits.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Every laid-out text reads back to the same bits, across the whole exponent range and
// both sides of the plain/scientific boundaries.
TEST(JsonWriterNumbers, RandomValuesReadBackExactly) {
  // A fixed seed makes any failing bit pattern reproducible from run to run.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    // Reinterpreting raw bits reaches every exponent, subnormals included. Patterns that land on
    // NaN or infinity are skipped, since those are written as null.
    const double d = std::bit_cast<double>(bits);
    if (std::isfinite(d)) {
      const std::string text = format_f64(d);
      // Every finite double text contains '.' or 'e', so integral values never come out as bare
      // integers.
      ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
      // The comparison is on bits rather than values, so -0.0 must keep its sign and the shortest
      // digits must still pick the exact double.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), bits) << text;
    }
    // The upper 32 bits are reused as a float, so the same loop also covers format_f32.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32));
    if (std::isfinite(f)) {
      const std::string text = format_f32(f);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)), bits >> 32) << text;
    }
  }
  // Values near the boundaries, where the layout switches.
  for (double d : {9.999999999999999e15, 1e-5, 9.99999e-6, 1.0000000000000002e15}) {
    // 9.999999999999999e15 has exponent 15 and stays plain. 9.99999e-6 has exponent -6 and goes
    // scientific, while 1e-5 stays plain. These values are compared by value, not bits.
    const std::string text = format_f64(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(JsonWriterNumbers, IntegersAndFloatsThroughTheWriter) {
  // A default-constructed writer gives compact output, as the expected text shows.
  Writer w;
  w.begin_array();
  w.integer(0);
  w.integer(-1);
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(std::numeric_limits<std::int64_t>::max());
  // uint64 max is larger than any int64, so it goes through unsigned_integer. All three extremes
  // print exactly.
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.number_f64(-0.0);
  w.number_f32(0.0f);
  // NaN and infinity become null inside the array, and finish still succeeds.
  w.number_f64(kNaN);
  w.number_f32(std::numeric_limits<float>::infinity());
  w.end_array();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615,-0.0,0.0,null,null]");
}

// ---- strings ----

struct StringCase {
  std::string input;
  std::string literal;
};

TEST(JsonWriterStrings, FixedEscapes) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\tb\nc\x01/d", R"("a\tb\nc\u0001/d")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"\x1f\x0b\x1b", R"("\u001f\u000b\u001b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"</script>", R"("</script>")"},
      {"语音遥控器", "\"语音遥控器\""},
      {"é€😀", "\"é€😀\""},
      // Scalar values at the edges of each encoded length and around the surrogates.
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
       "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\""},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    // The "x" prefix checks that the helper appends to existing text rather than replacing it.
    std::string out = "x";
    append_string_literal(out, c.input);
    EXPECT_EQ(out, "x" + c.literal) << c.literal;

    Writer w;
    // For well-formed input, Writer::string must give exactly the helper's literal.
    w.string(c.input);
    auto text = std::move(w).finish();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.literal);
  }
}

// The block-wise scan must find a character needing care at every offset of a block.
TEST(JsonWriterStrings, SpecialCharacterAtEveryOffset) {
  // The specials mix escaped characters with multibyte letters that are copied as they are.
  const StringCase specials[] = {{"\"", R"(\")"}, {"\n", R"(\n)"}, {"\x1f", R"(\u001f)"}, {"é", "é"}, {"中", "中"}};
  for (const auto& special : specials) {
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string pad_before(before, 'a');
      // Padding always totals 19 bytes, so every input has the same length while the special moves
      // through offsets 0 to 19.
      const std::string pad_after(19 - before, 'b');
      std::string out;
      // The strict helper returns true for well-formed input and appends the same literal as the
      // lenient one.
      ASSERT_TRUE(append_string_literal_strict(out, pad_before + special.input + pad_after));
      EXPECT_EQ(out, "\"" + pad_before + special.literal + pad_after + "\"") << before;
    }
  }
}

TEST(JsonWriterStrings, IllFormedUtf8) {
  // Input, and what the lenient helper writes (each maximal ill-formed part as U+FFFD).
  const StringCase cases[] = {
      {"\x80", "\"\xef\xbf\xbd\""},                          // stray continuation byte
      {"a\xc0\xaf", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},        // overlong '/'
      {"\xe0\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong NUL
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate half
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"\xf5\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"\xe4\xb8", "\"\xef\xbf\xbd\""},        // truncated at the end
      {"\xe4\xb8z", "\"\xef\xbf\xbdz\""},      // truncated before ASCII
      {"\xf0\x9f\x98\"", "\"\xef\xbf\xbd\\\"\""},  // truncated before a quote
      {"abcdefgh\xc3", "\"abcdefgh\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // The lenient helper never fails. It swaps each ill-formed part for the replacement character
    // and keeps escaping the rest, as the truncated-before-a-quote row shows.
    std::string lenient;
    append_string_literal(lenient, c.input);
    EXPECT_EQ(lenient, c.literal);

    // On failure the strict helper leaves the output untouched, so "kept" must survive.
    std::string strict = "kept";
    EXPECT_FALSE(append_string_literal_strict(strict, c.input));
    EXPECT_EQ(strict, "kept");

    Writer s;
    s.string(c.input);
    auto text = std::move(s).finish();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "string contains invalid UTF-8 characters");

    Writer p;
    p.path(c.input);
    auto path_text = std::move(p).finish();
    ASSERT_FALSE(path_text);
    // path() reports its own message, so a caller can tell which kind of text was bad.
    EXPECT_EQ(path_text.error(), "path contains invalid UTF-8 characters");
  }
}

TEST(JsonWriterStrings, IllFormedTextFailsTheWholeDocument) {
  Writer w(Style::pretty);
  w.begin_object();
  w.key("ok");
  w.path("C:\\Users\\张三\\quelto.exe");
  // The key is the first ill-formed text. Its failure uses the string message, and the later bad
  // string and path do not replace it.
  w.key("bad\xff");
  w.string("also bad \xc0");
  w.key("path");
  w.path("bad \x80");
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "string contains invalid UTF-8 characters");  // the first failure

  Writer p;
  p.begin_array();
  // Here the bad path comes first, so its message wins even though a bad string follows.
  p.path("/home/user/\xfe");
  p.string("\xfe");
  p.end_array();
  EXPECT_EQ(std::move(p).finish().error(), "path contains invalid UTF-8 characters");

  Writer ok;
  // Backslashes in a path are doubled like in any string; paths pass through the writer's string
  // escaping.
  ok.path("C:\\Program Files\\Quelto\\quelto.exe");
  EXPECT_EQ(*std::move(ok).finish(), R"("C:\\Program Files\\Quelto\\quelto.exe")");
}

// ---- layout ----

// One document with every container shape, written both ways.
void write_sample(Writer& w) {
  // One document with a scalar of each kind, empty containers, containers nested in an array, and
  // a float zero, so both styles can be compared against full expected texts.
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(3);
  w.key("name");
  w.string("岚咏 \"A\"");
  w.key("none");
  w.null();
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("keys");
  w.begin_array();
  w.string("ctrl");
  w.begin_object();
  w.key("gain_db");
  w.number_f32(0.0f);
  w.key("on");
  w.boolean(true);
  w.end_object();
  w.begin_array();
  w.boolean(false);
  w.end_array();
  w.end_array();
  w.key("nested");
  w.begin_object();
  w.key("inner");
  w.begin_object();
  w.key("x");
  w.integer(-7);
  w.end_object();
  w.end_object();
  w.end_object();
}

TEST(JsonWriterLayout, CompactHasNoWhitespace) {
  Writer w(Style::compact);
  write_sample(w);
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  // No space after ':' or ',' and no newline anywhere, and number_f32(0.0f) still prints "0.0".
  EXPECT_EQ(*text,
            R"({"schema_version":3,"name":"岚咏 \"A\"","none":null,"empty_map":{},"empty_list":[],)"
            R"("keys":["ctrl",{"gain_db":0.0,"on":true},[false]],"nested":{"inner":{"x":-7}}})");
}

TEST(JsonWriterLayout, PrettyIndentsByTwoAndEndsAtTheBracket) {
  Writer w(Style::pretty);
  write_sample(w);
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  // Two spaces per level and ": " after keys. Empty containers stay "{}" and "[]" on one line, and
  // no newline follows the final bracket.
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema_version\": 3,\n"
            "  \"name\": \"岚咏 \\\"A\\\"\",\n"
            "  \"none\": null,\n"
            "  \"empty_map\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"keys\": [\n"
            "    \"ctrl\",\n"
            "    {\n"
            "      \"gain_db\": 0.0,\n"
            "      \"on\": true\n"
            "    },\n"
            "    [\n"
            "      false\n"
            "    ]\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"inner\": {\n"
            "      \"x\": -7\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(JsonWriterLayout, BareTopLevelValues) {
  // A scalar or an empty container can be the whole document, and both styles give identical text
  // for these.
  for (Style style : {Style::compact, Style::pretty}) {
    Writer t(style);
    t.boolean(true);
    EXPECT_EQ(*std::move(t).finish(), "true");
    Writer n(style);
    n.null();
    EXPECT_EQ(*std::move(n).finish(), "null");
    Writer o(style);
    o.begin_object();
    o.end_object();
    EXPECT_EQ(*std::move(o).finish(), "{}");
    Writer a(style);
    a.begin_array();
    a.end_array();
    EXPECT_EQ(*std::move(a).finish(), "[]");
  }
}

#ifndef NDEBUG
// Only built without NDEBUG. Each message is matched against the abort output: a value in an
// object before a key, key outside an object, end_object closing an array, finish with an open
// object, and a second top-level value.
TEST(JsonWriterLayoutDeathTest, MisuseIsAssertedInDebugBuilds) {
  EXPECT_DEATH(
      {
        Writer w;
        w.begin_object();
        w.integer(1);
      },
      "key first");
  EXPECT_DEATH(
      {
        Writer w;
        w.key("x");
      },
      "inside an object");
  EXPECT_DEATH(
      {
        Writer w;
        w.begin_array();
        w.end_object();
      },
      "end_object");
  EXPECT_DEATH(
      {
        Writer w;
        w.begin_object();
        (void)std::move(w).finish();
      },
      "unfinished");
  EXPECT_DEATH(
      {
        Writer w;
        w.null();
        w.null();
      },
      "one value");
}
#endif

// ---- value trees ----

Value sample_tree() {
  // Members are set in an order that is not sorted, so the output order below comes from the
  // writer, not from insertion.
  Object device;
  device.set("id", "e4:aa:ec:12:34:56");
  device.set("connection", "connected");
  Object root;
  root.set("enabled", true);
  root.set("deviceIds", Array{Value("a"), Value("b")});
  root.set("version", 1);
  root.set("devices", Array{Value(device)});
  root.set("empty", Object{});
  // The int64 minimum goes through Value::signed_integer. Value(0.1f) later prints with
  // double-width digits, unlike number_f32.
  root.set("numbers", Array{Value(std::numeric_limits<std::uint64_t>::max()),
                            Value::signed_integer(std::numeric_limits<std::int64_t>::min()), Value(1.0),
                            Value(0.1f), Value(kNaN), Value(-kInf), Value(nullptr)});
  return Value(std::move(root));
}

TEST(JsonWriterValue, MembersComeOutSortedAndNumbersByKind) {
  auto compact = to_compact(sample_tree());
  ASSERT_TRUE(compact);
  // Keys come out sorted bytewise: "deviceIds" precedes "devices" because 'I' sorts before 's',
  // and "empty" precedes "enabled".
  EXPECT_EQ(*compact,
            R"({"deviceIds":["a","b"],"devices":[{"connection":"connected","id":"e4:aa:ec:12:34:56"}],)"
            R"("empty":{},"enabled":true,"numbers":[18446744073709551615,-9223372036854775808,1.0,)"
            R"(0.10000000149011612,null,null,null],"version":1})");

  auto pretty = to_pretty(sample_tree());
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"deviceIds\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"connection\": \"connected\",\n"
            "      \"id\": \"e4:aa:ec:12:34:56\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"enabled\": true,\n"
            "  \"numbers\": [\n"
            "    18446744073709551615,\n"
            "    -9223372036854775808,\n"
            "    1.0,\n"
            "    0.10000000149011612,\n"
            "    null,\n"
            "    null,\n"
            "    null\n"
            "  ],\n"
            "  \"version\": 1\n"
            "}");
}

TEST(JsonWriterValue, TreeInsideHandWrittenDocument) {
  Writer w(Style::pretty);
  w.begin_object();
  w.key("profile");
  // from_members is given b before a, yet the output lists a first. The nested tree is indented at
  // the depth where value() is called.
  w.value(Value(Object::from_members({{"b", 2}, {"a", Array{}}})));
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(), "{\n  \"profile\": {\n    \"a\": [],\n    \"b\": 2\n  }\n}");
}

TEST(JsonWriterValue, IllFormedStringOrKeyFails) {
  // The bad value sits two levels down, inside an object inside an array. The bad key is a lone
  // lead byte.
  Object bad_value;
  bad_value.set("name", std::string("\xed\xa0\x80"));
  Object bad_key;
  bad_key.set(std::string("\xc3"), 1);
  for (const Value& v : {Value(Array{Value(bad_value)}), Value(bad_key)}) {
    auto compact = to_compact(v);
    ASSERT_FALSE(compact);
    // A bad key also reports the string message, not a separate one.
    EXPECT_EQ(compact.error(), "string contains invalid UTF-8 characters");
    // The pretty writer fails on the same trees.
    EXPECT_FALSE(to_pretty(v));
  }
}

}  // namespace
}  // namespace quelto::base::json
