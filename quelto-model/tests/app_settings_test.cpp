/*
 * Tests the settings document and the records that travel with it: the defaults and exact pretty
 * text of an empty document, full round trips, the normalisation applied after reading, the inputs
 * the reader refuses, and the wire forms of SettingsPatch, Modules and ThemePreference. Reads go
 * through read_settings, so decoding and normalize_settings run in the store's order. The refusal
 * test calls decode_text alone, so those inputs must already fail in the reader. Table-driven
 * tests print the failing input with each failure.
 */
#include "quelto-model/app_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quelto::model {
namespace {

using base::json::decode_text;
using base::json::decode_value;
using base::json::encode;
using base::json::Style;
using ::testing::HasSubstr;

// The exact pretty text expected for AppSettings{}: two-space indents, members in declaration
// order, unset optionals as null, the gain as 0.0 and an empty days map as {}.
constexpr const char* kDefaultDocument = R"({
  "schema_version": 3,
  "selected_remote_id": null,
  "audio_endpoint_id": null,
  "audio_endpoint_name": null,
  "gain_db": 0.0,
  "voice_trigger_mode": "hold",
  "launch_at_login": false,
  "subtitle_enabled": true,
  "ai_capsule_content": {
    "transcription": true,
    "ai_reply": true,
    "software_status": true,
    "key_scene": true
  },
  "open_window_at_launch": true,
  "check_prerelease_updates": false,
  "theme_preference": "system",
  "usage_statistics": {
    "days": {}
  }
})";

// Decoding as the settings store does it: the reader, then the normalisation.
base::Expected<AppSettings, std::string> read_settings(std::string_view text) {
  auto decoded = decode_text<AppSettings>(text);
  // Normalisation runs only after a successful decode; a failure returns the reader's error
  // unchanged.
  if (decoded) normalize_settings(*decoded);
  return decoded;
}

TEST(AppSettingsDocument, EmptyObjectGivesTheDefaultsInDeclarationOrder) {
  // An empty object is accepted, and every missing member takes its default.
  auto settings = read_settings("{}");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, AppSettings{});
  auto text = encode(*settings, Style::pretty);
  ASSERT_TRUE(text) << text.error();
  // The whole text is compared, so any change to member order, spacing or a default value fails
  // here.
  EXPECT_EQ(*text, kDefaultDocument);
  EXPECT_EQ(read_settings(*text).value(), AppSettings{});
}

TEST(AppSettingsDocument, FullDocumentRoundTrips) {
  AppSettings s;
  s.selected_remote_id = "remote-1";
  s.audio_endpoint_id = "{0.0.0.00000000}.{abc}";
  // Quotes and non-ASCII text make the round trip exercise string escaping.
  s.audio_endpoint_name = "扬声器 \"USB\"";
  // The float 0.1f is expected below as 0.1, not as the longer digits of its value widened to
  // double.
  s.gain_db = 0.1f;
  s.launch_at_login = true;
  s.subtitle_enabled = false;
  s.ai_capsule_content.ai_reply = false;
  s.open_window_at_launch = false;
  s.check_prerelease_updates = true;
  s.theme_preference = ThemePreference::dark;
  // The later day is inserted first, so insertion order alone cannot satisfy the ordering check
  // below.
  s.usage_statistics.days["2026-01-02"] = DailyUsage{4, 2, 1.5};
  s.usage_statistics.days["2026-01-01"] = DailyUsage{1, 0, 0.0};
  auto text = encode(s, Style::pretty);
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, HasSubstr("\"gain_db\": 0.1,"));
  EXPECT_THAT(*text, HasSubstr("\"theme_preference\": \"dark\","));
  EXPECT_LT(text->find("2026-01-01"), text->find("2026-01-02"));  // day keys in byte order
  // Equality after the re-read shows no member was lost or changed by the text form.
  EXPECT_EQ(read_settings(*text).value(), s);
}

TEST(AppSettingsDocument, NormalisesWhatItReads) {
  const struct {
    // Schema versions 1 and 2 both end up as 3.
    const char* text;
    // Gain cases: a negative value becomes +0, and values above 24 are clamped to 24. Values too
    // large for a float become 0. In-range values such as 6 and 12.25 stay unchanged.
    std::function<bool(const AppSettings&)> check;
  } cases[] = {
      {R"({"schema_version": 1})", [](const AppSettings& s) { return s.schema_version == 3; }},
      {R"({"schema_version": 2})", [](const AppSettings& s) { return s.schema_version == 3; }},
      {R"({"gain_db": -3})", [](const AppSettings& s) { return s.gain_db == 0.0f && !std::signbit(s.gain_db); }},
      {R"({"gain_db": 30.5})", [](const AppSettings& s) { return s.gain_db == 24.0f; }},
      {R"({"gain_db": 99})", [](const AppSettings& s) { return s.gain_db == 24.0f; }},
      {R"({"gain_db": 1e40})", [](const AppSettings& s) { return s.gain_db == 0.0f; }},  // infinite as f32
      {R"({"gain_db": -1e40})", [](const AppSettings& s) { return s.gain_db == 0.0f; }},
      {R"({"gain_db": 6})", [](const AppSettings& s) { return s.gain_db == 6.0f; }},
      {R"({"gain_db": 12.25})", [](const AppSettings& s) { return s.gain_db == 12.25f; }},
      {R"({"usage_statistics": {"days": {"d": {"button_presses": 3, "voice_seconds": -2.5}}}})",
       [](const AppSettings& s) {
         // A negative voice_seconds becomes 0 while button_presses 3 stays and the member not
         // given reads 0. The next cases show an unknown member inside a day is ignored and a
         // repeated day key keeps the later value.
         return s.usage_statistics.days.at("d") == DailyUsage{3, 0, 0.0};
       }},
      {R"({"usage_statistics": {"days": {"d": {"voice_seconds": 2.5, "extra": [1]}}}})",
       [](const AppSettings& s) { return s.usage_statistics.days.at("d").voice_seconds == 2.5; }},
      {R"({"usage_statistics": {"days": {"d": {"voice_sessions": 1}, "d": {"voice_sessions": 2}}}})",
       [](const AppSettings& s) { return s.usage_statistics.days.at("d").voice_sessions == 2; }},
      {R"({"ai_capsule_content": {"transcription": false}})",
       [](const AppSettings& s) {
         // A partial ai_capsule_content keeps the defaults (all true) for the switches it leaves
         // out, so only transcription changes.
         return s.ai_capsule_content == AiCapsuleContent{false, true, true, true};
       }},
      {R"({"selected_remote_id": null, "audio_endpoint_id": "x"})",
       [](const AppSettings& s) { return !s.selected_remote_id && s.audio_endpoint_id == "x"; }},
      {R"({"future_key": {"nested": [1, 2]}, "launch_at_login": true})",
       [](const AppSettings& s) { return s.launch_at_login; }},
      {R"({"theme_preference": "light"})",
       [](const AppSettings& s) { return s.theme_preference == ThemePreference::light; }},
      {" \t\r\n{}\n\n", [](const AppSettings& s) { return s == AppSettings{}; }},
  };
  for (const auto& c : cases) {
    auto s = read_settings(c.text);
    // ASSERT ends the test at the first refused input, printing it with its error.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_TRUE(c.check(*s)) << c.text;
  }
}

TEST(AppSettingsDocument, RefusesMalformedDocuments) {
  // Each must fail in the reader. Cases: enum names in another case or spelling, wrong kinds, null
  // for non-optional members, unknown keys inside ai_capsule_content, and integers written with a
  // fraction (3.0 too), negative or as large as 2^32. Also a repeated key in any record, trailing
  // text, an unclosed object and empty input. A negative count is refused, unlike the negative
  // seconds normalised above.
  const char* cases[] = {
      R"({"voice_trigger_mode": "toggle"})",
      R"({"voice_trigger_mode": "Hold"})",
      R"({"theme_preference": "Dark"})",
      R"({"theme_preference": 1})",
      R"({"ai_capsule_content": {"transcription": false, "extra": true}})",
      R"({"ai_capsule_content": null})",
      R"({"launch_at_login": null})",
      R"({"subtitle_enabled": "true"})",
      R"({"selected_remote_id": 5})",
      R"({"schema_version": -1})",
      R"({"schema_version": 3.5})",
      R"({"schema_version": 3.0})",
      R"({"schema_version": 4294967296})",
      R"({"usage_statistics": {"days": {"d": {"button_presses": 1.5}}}})",
      R"({"usage_statistics": {"days": {"d": {"voice_sessions": -1}}}})",
      R"({"usage_statistics": {"days": []}})",
      R"({"launch_at_login": true, "launch_at_login": false})",
      R"({"ai_capsule_content": {"ai_reply": true, "ai_reply": true}})",
      R"({"usage_statistics": {"days": {}, "days": {}}})",
      R"({"usage_statistics": {"days": {"d": {"voice_seconds": 1, "voice_seconds": 1}}}})",
      R"({"gain_db": "1"})",
      R"({} x)",
      R"({"launch_at_login": true)",
      "",
  };
  // No normalisation here: refusal must come from decoding alone.
  for (const char* text : cases) EXPECT_FALSE(decode_text<AppSettings>(text)) << text;
}

TEST(AppSettingsDocument, NormalizeLeavesOtherValuesAlone) {
  AppSettings s;
  // The values are set directly, bypassing the reader, so non-finite numbers can reach
  // normalize_settings.
  s.schema_version = 7;
  s.gain_db = std::nanf("");
  s.usage_statistics.days["a"] = DailyUsage{1, 2, std::numeric_limits<double>::infinity()};
  s.usage_statistics.days["b"] = DailyUsage{3, 4, 0.25};
  s.usage_statistics.days["c"] = DailyUsage{5, 6, std::nan("")};
  normalize_settings(s);
  // A version above 3 is brought to 3 as well.
  EXPECT_EQ(s.schema_version, 3u);
  EXPECT_EQ(s.gain_db, 0.0f);
  // Infinite and NaN seconds become 0, while day b keeps its finite 0.25 and its counts stay
  // untouched.
  EXPECT_EQ(s.usage_statistics.days["a"], (DailyUsage{1, 2, 0.0}));
  EXPECT_EQ(s.usage_statistics.days["b"], (DailyUsage{3, 4, 0.25}));
  EXPECT_EQ(s.usage_statistics.days["c"], (DailyUsage{5, 6, 0.0}));
}

TEST(SettingsPatchRecord, DecodesFromACommandArgument) {
  using base::json::Object;
  using base::json::Value;
  Object content;
  content.set("transcription", true);
  // A null member decodes like an absent one, as unset.
  content.set("ai_reply", nullptr);
  content.set("software_status", false);
  Object patch;
  patch.set("content", Value(content));
  auto decoded = decode_value<SettingsPatch>(Value(patch));
  ASSERT_TRUE(decoded) << decoded.error();
  // enabled was not given, so it compares false.
  EXPECT_FALSE(decoded->enabled);
  ASSERT_TRUE(decoded->content);
  EXPECT_EQ(*decoded->content, (ContentPatch{true, std::nullopt, false, std::nullopt}));

  Object empty;
  // An empty object and an object of nulls both equal the default patch.
  EXPECT_EQ(decode_value<SettingsPatch>(Value(empty)).value(), SettingsPatch{});
  Object nulls;
  nulls.set("enabled", nullptr);
  nulls.set("content", nullptr);
  EXPECT_EQ(decode_value<SettingsPatch>(Value(nulls)).value(), SettingsPatch{});
}

TEST(SettingsPatchRecord, RefusesUnknownKeysAndWrongKinds) {
  using base::json::Object;
  using base::json::Value;
  Object unknown_top;
  unknown_top.set("subtitle", true);
  auto e1 = decode_value<SettingsPatch>(Value(unknown_top));
  ASSERT_FALSE(e1);
  // The error names the unknown key.
  EXPECT_THAT(e1.error(), HasSubstr("subtitle"));

  Object inner;
  // The camelCase spelling is refused; the inner record takes the snake_case names used above.
  inner.set("keyScene", true);
  Object unknown_inner;
  unknown_inner.set("content", Value(inner));
  auto e2 = decode_value<SettingsPatch>(Value(unknown_inner));
  ASSERT_FALSE(e2);
  EXPECT_THAT(e2.error(), HasSubstr("keyScene"));

  Object wrong_content;
  wrong_content.set("content", true);
  // content must be an object and enabled a boolean; true and 1 are refused.
  EXPECT_FALSE(decode_value<SettingsPatch>(Value(wrong_content)));
  Object wrong_flag;
  wrong_flag.set("enabled", 1);
  EXPECT_FALSE(decode_value<SettingsPatch>(Value(wrong_flag)));
}

TEST(ModulesRecord, DecodesWithItsDefaultsAndRefusesUnknownSwitches) {
  // The defaults leave every switch off except input_controls.
  Modules all_off_but_inputs;
  all_off_but_inputs.input_controls = true;
  EXPECT_EQ(decode_text<Modules>("{}").value(), all_off_but_inputs);
  EXPECT_EQ(decode_text<Modules>(R"({"input_controls": false, "cloud": true})").value().cloud, true);
  EXPECT_FALSE(decode_text<Modules>(R"({"input_controls": false, "cloud": true})").value().input_controls);

  auto unknown = decode_text<Modules>(R"({"radezer": true, "voice": true})");
  ASSERT_FALSE(unknown);
  // The error names the unknown key and also lists the accepted ones.
  EXPECT_THAT(unknown.error(), HasSubstr("voice"));
  EXPECT_THAT(unknown.error(), HasSubstr("window_recognition"));  // the accepted keys are listed
  // Repeated keys, string or null values and a different letter case are all refused.
  EXPECT_FALSE(decode_text<Modules>(R"({"radezer": true, "radezer": true})"));
  EXPECT_FALSE(decode_text<Modules>(R"({"radezer": "true"})"));
  EXPECT_FALSE(decode_text<Modules>(R"({"radezer": null})"));
  EXPECT_FALSE(decode_text<Modules>(R"({"Radezer": true})"));

  base::json::Object arg;
  arg.set("vox3", true);
  EXPECT_TRUE(decode_value<Modules>(base::json::Value(arg)).value().vox3);
  // A value that is not an object is refused.
  EXPECT_FALSE(decode_value<Modules>(base::json::Value(5)));
}

TEST(ModulesRecord, EncodesCompactlyInTableOrderAndAsASortedValue) {
  Modules m;
  m.radezer = true;
  m.home = true;
  // Compact encoding keeps the record's table order.
  auto text = encode(m, Style::compact);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"radezer":true,"wechat":false,"group_watch":false,"automation":false,"mcp":false,)"
            R"("cloud":false,"home":true,"cloud_automation":false,"attendance":false,"vox3":false,)"
            R"("window_recognition":false,"input_controls":true})");
  // Going through a value tree first sorts the keys alphabetically in the compact text.
  auto sorted = base::json::to_compact(base::json::to_value(m));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted,
            R"({"attendance":false,"automation":false,"cloud":false,"cloud_automation":false,)"
            R"("group_watch":false,"home":true,"input_controls":true,"mcp":false,"radezer":true,)"
            R"("vox3":false,"wechat":false,"window_recognition":false})");
}

TEST(ThemePreferenceEnum, UsesItsWireNames) {
  const struct {
    ThemePreference theme;
    const char* name;
  } cases[] = {{ThemePreference::system, "system"}, {ThemePreference::light, "light"}, {ThemePreference::dark, "dark"}};
  for (const auto& c : cases) {
    // Each name is checked in both directions, encode and decode.
    EXPECT_EQ(base::json::to_value(c.theme), base::json::Value(c.name));
    EXPECT_EQ(decode_value<ThemePreference>(base::json::Value(c.name)).value(), c.theme);
  }
  auto unknown = decode_value<ThemePreference>(base::json::Value("DARK"));
  ASSERT_FALSE(unknown);
  // An unknown name fails with an error listing the accepted names.
  EXPECT_THAT(unknown.error(), HasSubstr("`system`, `light`, `dark`"));
  // Null and numbers are refused as well.
  EXPECT_FALSE(decode_value<ThemePreference>(base::json::Value()));
  EXPECT_FALSE(decode_value<ThemePreference>(base::json::Value(1)));
}

}  // namespace
}  // namespace quelto::model
