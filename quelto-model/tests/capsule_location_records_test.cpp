/*
 * Tests the JSON forms of capsule and location records. Position decoding is checked with its
 * exact i32 range limits and error text, including the decode_arg wrapping. Capsule settings are
 * checked in compact form, both default and changed. Location fixes are checked in compact and
 * key-sorted tree forms, with non-finite numbers and the conversion of a platform time value to
 * seconds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quelto-model/capsule_records.h"
#include "quelto-model/location_records.h"
#include "quelto-model/tests/record_forms.h"

namespace quelto::model {
namespace {

using ::testing::HasSubstr;
using testing::compact;
using testing::error_of;
using testing::from_both;
using testing::from_value;
using testing::tree;

TEST(PositionTest, Decode) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted as `expected`
    Position expected;
  };
  // An unknown w key is ignored, and x and y span the full i32 range. One past either end is
  // refused, and so is any floating value even when whole; the message shows 1e2 as 100.0.
  const Case cases[] = {
      {R"({"x": 1, "y": 2, "w": 3})", "", {1, 2}},
      {R"({"y": 2147483647, "x": -2147483648})", "", {-2147483648, 2147483647}},
      {R"({"x": 10})", "missing field `y`", {}},
      {R"({})", "missing field `x`", {}},
      {R"({"x": 2147483648, "y": 0})", "invalid value: integer `2147483648`, expected i32", {}},
      {R"({"x": -2147483649, "y": 0})", "invalid value: integer `-2147483649`, expected i32", {}},
      {R"({"x": 1.0, "y": 0})", "invalid type: floating point `1.0`, expected i32", {}},
      {R"({"x": 1e2, "y": 0})", "invalid type: floating point `100.0`, expected i32", {}},
      {R"({"x": null, "y": 0})", "invalid type: null, expected i32", {}},
  };
  for (const auto& c : cases) {
    auto r = from_value<Position>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;  // the value route carries no position
    }
  }
  // The missing-field message is wrapped with the argument and command names, without a position.
  auto args = base::json::parse(R"({"position": {"x": 10}})");
  EXPECT_EQ(error_of(base::json::decode_arg<Position>("save_ai_capsule_position", "position", *args)),
            "invalid args `position` for command `save_ai_capsule_position`: missing field `y`");
  EXPECT_EQ(compact(Position{-5, 7}), R"({"x":-5,"y":7})");
}

TEST(AiCapsuleSettingsTest, WrittenCompactInDeclarationOrder) {
  // The defaults are everything on, the shake effect, small size and a null position. The optional
  // position is written as null rather than left out.
  EXPECT_EQ(compact(AiCapsuleSettings{}),
            R"({"enabled":true,"content":{"transcription":true,"ai_reply":true,"software_status":true,)"
            R"("key_scene":true},"appearance":{"response_effect":"shake","size":"small"},"position":null})");

  AiCapsuleSettings s;
  s.enabled = false;
  s.content.ai_reply = false;
  s.appearance = {CapsuleResponseEffect::pulse, CapsuleSize::large};
  s.position = Position{-1920, 40};
  EXPECT_EQ(compact(s),
            R"({"enabled":false,"content":{"transcription":true,"ai_reply":false,"software_status":true,)"
            R"("key_scene":true},"appearance":{"response_effect":"pulse","size":"large"},)"
            R"("position":{"x":-1920,"y":40}})");

  const std::pair<CapsuleAppearance, std::string_view> appearances[] = {
      {{CapsuleResponseEffect::none, CapsuleSize::medium}, R"({"response_effect":"none","size":"medium"})"},
      {{CapsuleResponseEffect::shake, CapsuleSize::small}, R"({"response_effect":"shake","size":"small"})"},
  };
  for (const auto& [appearance, text] : appearances) EXPECT_EQ(compact(appearance), text);
}

TEST(LocationFixTest, WrittenForms) {
  // Whole-number doubles keep a trailing .0 in the output.
  const LocationFix fix{31.2304, 121.4737, 15.0, 1700000000.25, LocationSource::wifi};
  EXPECT_EQ(compact(fix),
            R"({"latitude":31.2304,"longitude":121.4737,"accuracy_m":15.0,"captured_at":1700000000.25,"source":"wifi"})");
  EXPECT_EQ(tree(fix),
            R"({"accuracy_m":15.0,"captured_at":1700000000.25,"latitude":31.2304,"longitude":121.4737,"source":"wifi"})");

  // Infinity and NaN are written as null, while zero and negative zero keep their sign.
  LocationFix odd{0.0, -0.0, std::numeric_limits<double>::infinity(), std::nan(""), LocationSource::cellular};
  EXPECT_EQ(compact(odd), R"({"latitude":0.0,"longitude":-0.0,"accuracy_m":null,"captured_at":null,"source":"cellular"})");
  EXPECT_EQ(tree(odd), R"({"accuracy_m":null,"captured_at":null,"latitude":0.0,"longitude":-0.0,"source":"cellular"})");
  EXPECT_EQ(compact(LocationSource::satellite), R"("satellite")");
}

TEST(LocationFixTest, CapturedAtFromPlatformTime) {
  constexpr std::int64_t kEpoch1970 = 116'444'736'000'000'000;  // 100-ns units since 1601
  // The expected values trace the conversion. 25,000,000 units past the epoch give 2.5 s, so one
  // second is 10,000,000 units, and a time of 0 gives minus 11,644,473,600 s.
  EXPECT_EQ(captured_at_from_universal_time(kEpoch1970), 0.0);
  EXPECT_EQ(captured_at_from_universal_time(kEpoch1970 + 25'000'000), 2.5);
  EXPECT_EQ(captured_at_from_universal_time(0), -11'644'473'600.0);
  // The fraction survives to the precision of a double of seconds since 1601 (about 2 us).
  EXPECT_NEAR(captured_at_from_universal_time(kEpoch1970 + 17'000'000'001'234'567), 1'700'000'000.1234567, 4e-6);
}

}  // namespace
}  // namespace quelto::model
