/*
 * Checks the KeyCode enumeration and KeyChord. Each of the kKeyCodeCount keys has a unique wire
 * name used in both directions, a distinct Windows virtual-key code, and a KeyTyping record
 * telling how it is sent, with modifiers going by scan code. A KeyCode reads from a string or from
 * a one-member object whose value is null. A KeyChord reads from an object with keys or from a
 * one-element array, and is always written as the object.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-model/key_code.h"
#include "quelto-model/send_input_error.h"

namespace quelto::model {
namespace {

namespace json = base::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(KeyCodeTest, EveryKeyByNameAndIndex) {
  std::set<std::string_view> names;
  // Index i, the enum value and the wire name must all agree. Decoding the quoted name and
  // encoding the key must give each other back.
  for (std::size_t i = 0; i < kKeyCodeCount; ++i) {
    const auto k = key_code_from_index(i);
    ASSERT_TRUE(k.has_value()) << i;
    EXPECT_EQ(static_cast<std::size_t>(*k), i);
    const std::string quoted = "\"" + std::string(wire_name(*k)) + "\"";
    EXPECT_EQ(json::decode_text<KeyCode>(quoted).value(), *k) << quoted;
    EXPECT_EQ(json::encode(*k).value(), quoted);
    names.insert(wire_name(*k));
  }
  // A set with as many entries as there are keys proves that no two keys share a wire name.
  EXPECT_EQ(names.size(), kKeyCodeCount);
  EXPECT_FALSE(key_code_from_index(kKeyCodeCount).has_value());
  // The last valid index, kKeyCodeCount minus one, is 80 and gives f12; one past it gives nothing.
  EXPECT_EQ(key_code_from_index(80), KeyCode::f12);
}

TEST(KeyCodeTest, UnknownNameListsAll81InOrder) {
  // Names are exact: no case folding, trimming or aliases.
  for (std::string_view bad : {"ctrl", "esc", "Escape", "LeftControl", " a", "a ", "win", "0", ""}) {
    // Decodes a string value. The error quotes the bad name, then lists every wire name in
    // declaration order, starting with the modifiers and ending with f12.
    auto r = json::decode_value<KeyCode>(json::Value(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error(), StartsWith("unknown variant `" + std::string(bad) + "`, expected one of `control`, "
                                      "`left_control`, `right_control`, `shift`"));
    EXPECT_THAT(r.error(), HasSubstr("`media_play_pause`, `a`, `b`"));
    EXPECT_THAT(r.error(), HasSubstr("`z`, `digit0`"));
    EXPECT_THAT(r.error(), EndsWith("`digit9`, `f1`, `f2`, `f3`, `f4`, `f5`, `f6`, `f7`, `f8`, `f9`, `f10`, `f11`, "
                                    "`f12`"));
  }
}

TEST(KeyCodeTest, OneMemberObjectFormIsReadToo) {
  struct Case {
    std::string_view text;
    std::string_view result;  // a key name, or a part of the error
  };
  // A one-member object whose value is null reads as that key. Empty or multi-member objects,
  // non-null values and other JSON types are refused, and the name inside the object is still
  // case-sensitive.
  const Case cases[] = {
      {R"({"home": null})", "home"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"a": null, "b": null})", "invalid value: map, expected map with a single key"},
      {R"({"a": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Home": null})", "unknown variant `Home`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["a"])", "invalid type: sequence, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<KeyCode>(c.text);
    if (r.has_value()) {
      EXPECT_EQ(wire_name(*r), c.result) << c.text;
    } else {
      EXPECT_THAT(r.error(), HasSubstr(c.result)) << c.text;
    }
  }
}

TEST(KeyCodeTest, VirtualKeysAndTypingForms) {
  struct Case {
    KeyCode key;
    std::uint16_t virtual_key;
    KeyTyping typing;
  };
  // Each expected KeyTyping is initialised in member order, with by_scan_code first. Only the
  // modifiers set it and give a scan code, and one scan code can serve several keys, as 0x1D does
  // for all three controls.
  const Case cases[] = {
      {KeyCode::control, 0x11, {true, 0x1D, false}},
      {KeyCode::left_control, 0xA2, {true, 0x1D, false}},
      {KeyCode::right_control, 0xA3, {true, 0x1D, true}},
      {KeyCode::shift, 0x10, {true, 0x2A, false}},
      {KeyCode::right_shift, 0xA1, {true, 0x36, false}},
      {KeyCode::alt, 0x12, {true, 0x38, false}},
      {KeyCode::right_alt, 0xA5, {true, 0x38, true}},
      {KeyCode::left_windows, 0x5B, {true, 0x5B, true}},
      {KeyCode::right_windows, 0x5C, {true, 0x5C, true}},
      {KeyCode::backspace, 0x08, {false, 0, false}},
      {KeyCode::space, 0x20, {false, 0, false}},
      {KeyCode::page_up, 0x21, {false, 0, true}},
      {KeyCode::home, 0x24, {false, 0, true}},
      {KeyCode::delete_, 0x2E, {false, 0, true}},
      {KeyCode::apps, 0x5D, {false, 0, true}},
      {KeyCode::volume_mute, 0xAD, {false, 0, true}},
      {KeyCode::media_prev, 0xB1, {false, 0, true}},  // previous is 0xB1, next 0xB0
      {KeyCode::media_next, 0xB0, {false, 0, true}},
      {KeyCode::media_play_pause, 0xB3, {false, 0, true}},
      {KeyCode::a, 0x41, {false, 0, false}},
      {KeyCode::l, 0x4C, {false, 0, false}},
      {KeyCode::z, 0x5A, {false, 0, false}},
      {KeyCode::digit0, 0x30, {false, 0, false}},
      {KeyCode::digit9, 0x39, {false, 0, false}},
      {KeyCode::f1, 0x70, {false, 0, false}},
      {KeyCode::f12, 0x7B, {false, 0, false}},
  };
  for (const auto& c : cases) {
    // debug_name labels failures with the key's readable name.
    EXPECT_EQ(key_code_to_virtual_key(c.key), c.virtual_key) << debug_name(c.key);
    EXPECT_EQ(key_typing(c.key), c.typing) << debug_name(c.key);
  }
  // Every key denotes its own virtual key; exactly the eleven modifiers go by scan code.
  std::set<std::uint16_t> virtual_keys;
  for (std::size_t i = 0; i < kKeyCodeCount; ++i) {
    const auto k = static_cast<KeyCode>(i);
    // Collects every virtual-key code, to prove below that no two keys share one.
    virtual_keys.insert(key_code_to_virtual_key(k));
    // The keys up to right_windows in enum order are exactly those sent by scan code, so the
    // modifiers must stay declared first.
    EXPECT_EQ(key_typing(k).by_scan_code, i <= static_cast<std::size_t>(KeyCode::right_windows)) << debug_name(k);
  }
  EXPECT_EQ(virtual_keys.size(), kKeyCodeCount);
}

TEST(KeyChordTest, ReadForms) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the keys' log form, or a part of the error
  };
  // debug_text joins display names with a plus sign. Keys keep their order and repeats, members
  // other than keys are ignored, and an element may use the one-member object form. The array form
  // wraps the key list in a one-element array.
  const Case cases[] = {
      {R"({"keys": ["left_windows", "d"]})", "LeftWindows+D"},
      {R"({"keys": ["d", "left_windows"], "label": 1})", "D+LeftWindows"},  // order kept, others ignored
      {R"({"keys": []})", ""},                                            // the form only
      {R"({"keys": ["a", "a", "b", "c", "e"]})", "A+A+B+C+E"},
      {R"({"keys": [{"f5": null}]})", "F5"},
      {R"([["control", "c"]])", "Control+C"},
      {R"([])", "invalid length 0, expected struct KeyChord with 1 element"},
      {R"([["a"], ["b"]])", "invalid length 2, expected struct KeyChord with 1 element"},
      {R"({})", "missing field `keys`"},
      {R"({"keys": ["a"], "keys": ["b"]})", "duplicate field `keys`"},
      {R"({"keys": null})", "invalid type: null, expected a sequence"},
      {R"({"keys": ["ctrl"]})", "unknown variant `ctrl`"},
      {R"("a")", "invalid type: string \"a\", expected struct KeyChord"},
  };
  for (const auto& c : cases) {
    // decode_text reads from text, unlike the value route.
    auto r = json::decode_text<KeyChord>(c.text);
    if (r.has_value()) {
      EXPECT_EQ(debug_text(*r), c.result) << c.text;
    } else {
      EXPECT_THAT(r.error(), HasSubstr(c.result)) << c.text;
    }
  }
}

TEST(KeyChordTest, WrittenAsKeysObject) {
  const KeyChord chord{{KeyCode::left_windows, KeyCode::d}};
  EXPECT_EQ(json::encode(chord).value(), R"({"keys":["left_windows","d"]})");
  // The pretty style indents two spaces per level and puts each array element on its own line.
  EXPECT_EQ(json::encode(chord, json::Style::pretty).value(), "{\n  \"keys\": [\n    \"left_windows\",\n    \"d\"\n  ]\n}");
  EXPECT_EQ(json::to_compact(json::to_value(chord)).value(), R"({"keys":["left_windows","d"]})");
  // An empty chord still writes its keys member, as an empty array.
  EXPECT_EQ(json::encode(KeyChord{}).value(), R"({"keys":[]})");
}

}  // namespace
}  // namespace quelto::model
