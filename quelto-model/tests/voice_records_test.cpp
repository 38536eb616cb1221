/*
 * Tests reading and writing of the voice records: the local-voice `Config`, `LocalVoiceStatus` and
 * `Permissions`. Accepted inputs are decoded with `from_both` and compared field by field with an
 * expected struct. Refused inputs only need their error to contain a given phrase. Written forms
 * are checked two ways: `compact` keeps declaration order, while `tree` sorts keys. Two further
 * tests cover the error wrapper that names a command's argument, and the different handling of a
 * duplicate key by text decoding and by value decoding.
 */
#include "quelto-model/voice_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelto-model/tests/record_forms.h"

namespace quelto::model {
namespace {

using ::testing::HasSubstr;
using testing::compact;
using testing::error_of;
using testing::from_both;
using testing::from_value;
using testing::tree;
using local_voice::Config;
using local_voice::LocalVoiceStatus;
using local_voice::MicrophoneEntry;

TEST(LocalVoiceConfigTest, Decode) {
  struct Case {
    std::string_view text;
    Config expected;
  };
  // Both `{}` and a null `microphone_id` give the defaults, since that member is optional. The
  // third case sets `switch_key` to 4294967295, the largest u32, and is still accepted.
  const Case accepted[] = {
      {"{}", Config{}},
      {R"({"microphone_id": null})", Config{}},
      // The reader does not judge the values.
      {R"({"source": "remote", "microphone_id": "{0.0.1}", "enabled": false, "typing_key": 0, "switch_key": 4294967295})",
       Config{"remote", "{0.0.1}", false, 0, 4294967295u}},
      {R"({"source": "anything"})", Config{"anything", std::nullopt, true, 86, 73}},
      // camelCase keys are unknown keys, ignored: the default stays.
      {R"({"typingKey": 120, "switchKey": 121})", Config{}},
  };
  for (const auto& c : accepted) {
    // The result is an expected-or-error; `ASSERT_TRUE` ends the case before `*r` is read from a
    // failed decode.
    auto r = from_both<Config>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }

  // Null is refused for every defaulted member, so only the optional `microphone_id` may be null.
  // 4294967296 is one past the u32 range, and 86.0 is refused although it is integral.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"source": null})", "invalid type: null, expected a string"},
      {R"({"source": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"typing_key": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"switch_key": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"typing_key": 86.0})", "invalid type: floating point `86.0`, expected u32"},
  };
  // Matching a substring lets the full error carry extra text around the stated phrase.
  for (const auto& [text, error] : refused) EXPECT_THAT(error_of(from_both<Config>(text)), HasSubstr(error)) << text;
}

TEST(LocalVoiceConfigTest, ArgumentFailureNamesTheCommand) {
  auto args = base::json::parse(R"({"config": {"source": null}})");
  // The wrapped error is "invalid args `<arg>` for command `<command>`: " followed by the inner
  // decode error unchanged.
  EXPECT_EQ(error_of(base::json::decode_arg<Config>("configure_local_voice", "config", *args)),
            "invalid args `config` for command `configure_local_voice`: invalid type: null, expected a string");
}

TEST(LocalVoiceConfigTest, WrittenForms) {
  // The two forms differ only in key order: `compact` writes declaration order, and `tree` writes
  // alphabetical order.
  EXPECT_EQ(compact(Config{}),
            R"({"source":"computer","microphone_id":null,"enabled":true,"typing_key":86,"switch_key":73})");
  EXPECT_EQ(tree(Config{}),
            R"({"enabled":true,"microphone_id":null,"source":"computer","switch_key":73,"typing_key":86})");
  // Brace order is source, microphone_id, enabled, typing_key, switch_key.
  EXPECT_EQ(compact(Config{"remote", "mic-1", false, 119, 120}),
            R"({"source":"remote","microphone_id":"mic-1","enabled":false,"typing_key":119,"switch_key":120})");
}

TEST(LocalVoiceStatusTest, WrittenForms) {
  // A default status nests the default `Config` whole and writes `devices` as an empty array.
  EXPECT_EQ(compact(LocalVoiceStatus{}),
            R"({"config":{"source":"computer","microphone_id":null,"enabled":true,"typing_key":86,"switch_key":73},)"
            R"("recording":false,"hotkeys_ready":false,"detail":"","devices":[]})");

  LocalVoiceStatus s;
  s.recording = true;
  s.detail = "正在录音";
  // Brace order is id, name, is_default.
  s.devices = {MicrophoneEntry{"{0.0.1.00000000}", "麦克风 (USB)", true}};
  EXPECT_EQ(compact(s),
            R"j({"config":{"source":"computer","microphone_id":null,"enabled":true,"typing_key":86,"switch_key":73},)j"
            R"j("recording":true,"hotkeys_ready":false,"detail":"正在录音",)j"
            R"j("devices":[{"id":"{0.0.1.00000000}","name":"麦克风 (USB)","is_default":true}]})j");
  // The generic form of the voice setting requests: sorted at every depth.
  EXPECT_EQ(tree(s),
            R"j({"config":{"enabled":true,"microphone_id":null,"source":"computer","switch_key":73,"typing_key":86},)j"
            R"j("detail":"正在录音","devices":[{"id":"{0.0.1.00000000}","is_default":true,"name":"麦克风 (USB)"}],)j"
            R"j("hotkeys_ready":false,"recording":true})j");
}

TEST(PermissionsTest, Decode) {
  struct Case {
    std::string_view text;
    Permissions expected;
  };
  // Brace order is settings, feedback_submit, computer, home, wechat, so `{"wechat": false}`
  // clears only the last field.
  const Case accepted[] = {
      {"{}", Permissions{}},
      {R"({"wechat": false})", Permissions{true, true, true, true, false}},
      {R"({"home": false})", Permissions{true, true, true, false, true}},
      {R"({"wechat": false, "home": true, "computer": false, "feedback_submit": false, "settings": false})",
       Permissions{false, false, false, true, false}},
  };
  for (const auto& c : accepted) {
    auto r = from_both<Permissions>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }

  // Key names are case-sensitive, so "Home" is unknown, and the five-element array is refused
  // because the sequence form is turned off.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"home": null})", "invalid type: null, expected a boolean"},
      {R"({"home": 0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"camera": true})",
       "unknown field `camera`, expected one of `settings`, `feedback_submit`, `computer`, `home`, `wechat`"},
      {R"({"Home": false})", "unknown field `Home`"},
      {"[true, true, false, true, true]", "invalid type"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_THAT(error_of(from_both<Permissions>(text)), HasSubstr(error)) << text;
  }
  // A key given twice fails the file; the argument object keeps only the last value.
  const std::string_view twice = R"({"home": false, "home": true})";
  // Column 22 is the closing quote of the second "home": the opening brace is column 1, the first
  // key covers 2–7 and `false` covers 10–14, so the second key covers 17–22.
  EXPECT_EQ(error_of(base::json::decode_text<Permissions>(twice)), "duplicate field `home` at line 1 column 22");
  // Going through a value first keeps the last "home", which is true, so every permission stays
  // granted.
  EXPECT_EQ(from_value<Permissions>(twice).value(), Permissions{});
}

TEST(PermissionsTest, WrittenCompactInDeclarationOrder) {
  // The default writes all five permissions as true, in declaration order.
  EXPECT_EQ(compact(Permissions{}), R"({"settings":true,"feedback_submit":true,"computer":true,"home":true,"wechat":true})");
  EXPECT_EQ(compact(Permissions{true, false, true, true, false}),
            R"({"settings":true,"feedback_submit":false,"computer":true,"home":true,"wechat":false})");
}

}  // namespace
}  // namespace quelto::model
