/*
 * Checks decoding JSON into records along two routes. decode_text reads the text directly and
 * reports faults with a line and column. decode_value decodes a tree that parse built first and
 * reports faults without a position. Table cases send each input down one route and compare the
 * outcome string, `ok` or a message, with the expected one. The other tests check what a decoded
 * record holds: defaults for absent members, repeated keys per route, untagged and tagged
 * variants, byte-order marks, sequence forms and decode_arg.
 */
#include "base/json/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/tests/json_test_records.h"

namespace quelto::base::json {
namespace {

using namespace test_records;

// Member defaults that differ from the members' own default construction.
struct CapsuleDefaults {
  // Both defaults differ from what the member types give when built alone, so a later test can
  // tell the outer record's default apart from a freshly decoded member.
  AiCapsuleContent content{false, false, false, false};
  std::vector<KeyCode> keys{KeyCode::a};
};
// A defaulted member may be absent, and then it keeps the initializer shown in the struct above:
// all false, and a single `a`.
constexpr auto json_schema(Type<CapsuleDefaults>) {
  return record<CapsuleDefaults>("CapsuleDefaults", defaulted("content", &CapsuleDefaults::content),
                                 defaulted("keys", &CapsuleDefaults::keys));
}

// "ok" when the text decodes as T, else the decode error.
template <class T>
std::string from_text(std::string_view text) {
  // Collapses the result to `ok` or the message, so cases compare plain strings.
  auto r = decode_text<T>(text);
  return r ? "ok" : r.error();
}

// The same text parsed into a value first.
template <class T>
std::string from_value(std::string_view text) {
  // A parse failure is marked `parse: ` so it cannot pass for a decode error with the same
  // wording.
  auto v = parse(text);
  if (!v) return "parse: " + v.error();
  auto r = decode_value<T>(*v);
  return r ? "ok" : r.error();
}

// One table row: a name for test output, the route to decode with, the input and the expected
// outcome string.
struct Case {
  const char* name;
  std::function<std::string(std::string_view)> decode;
  std::string text;
  std::string expected;
};

// Lets GoogleTest show a failing row by its name alone.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<Case> {};

// The text is streamed into the failure so the input is visible beside both outcomes.
TEST_P(DecodeTest, Outcome) {
  const Case& c = GetParam();
  EXPECT_EQ(c.decode(c.text), c.expected) << c.text;
}

// Unknown-field messages list every accepted name in declaration order, the same order encode
// writes them in.
constexpr const char* modules_list =
    "`radezer`, `wechat`, `group_watch`, `automation`, `mcp`, `cloud`, `home`, `cloud_automation`, "
    "`attendance`, `vox3`, `window_recognition`, `input_controls`";
// The button names in enumeration order, as unknown-button messages list them.
constexpr const char* buttons_list =
    "`back`, `ok`, `tv`, `home`, `right`, `left`, `down`, `up`, `menu`, `power`, `volume_mute`, `volume_up`, "
    "`volume_down`, `page_up`, `page_down`, `delete`, `play_pause`";

// Position has two i32 members. A column is counted after the offending value was read: `{"x":
// 1.0` is nine bytes, so the column is 9, and `{"x": 2147483648` gives 16. A float is rejected
// even when its value is whole. An integer outside the i32 range is a value error, not a type
// error. 2^64 fits no integer, is read as a float and is shown rounded. Missing members are found
// at the closing brace, and the sequence form takes exactly the member values, in order.
INSTANTIATE_TEST_SUITE_P(
    Position, DecodeTest,
    ::testing::Values(
        Case{"plain", from_text<Position>, R"({"x": 1, "y": -2})", "ok"},
        Case{"smallest_i32", from_text<Position>, R"({"x": -2147483648, "y": 2147483647})", "ok"},
        Case{"extra_member", from_text<Position>, R"({"x": 1, "y": 2, "w": [1, {"a": null}]})", "ok"},
        Case{"whole_float", from_text<Position>, R"({"x": 1.0, "y": 2})",
             "invalid type: floating point `1.0`, expected i32 at line 1 column 9"},
        Case{"exponent", from_text<Position>, R"({"x": 1e3, "y": 2})",
             "invalid type: floating point `1000.0`, expected i32 at line 1 column 9"},
        Case{"beyond_i32", from_text<Position>, R"({"x": 2147483648, "y": 2})",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
        Case{"below_i32", from_text<Position>, R"({"x": -2147483649, "y": 2})",
             "invalid value: integer `-2147483649`, expected i32 at line 1 column 17"},
        Case{"beyond_u64", from_text<Position>, R"({"x": 18446744073709551616, "y": 2})",
             "invalid type: floating point `18446744073709552000.0`, expected i32 at line 1 column 26"},
        Case{"null", from_text<Position>, R"({"x": null, "y": 2})",
             "invalid type: null, expected i32 at line 1 column 10"},
        Case{"string", from_text<Position>, R"({"x": "1", "y": 2})",
             "invalid type: string \"1\", expected i32 at line 1 column 9"},
        Case{"missing_y", from_text<Position>, R"({"x": 10})", "missing field `y` at line 1 column 9"},
        Case{"missing_both", from_text<Position>, "{\n}", "missing field `x` at line 2 column 1"},
        Case{"duplicate", from_text<Position>, R"({"x": 1, "x": 2, "y": 3})",
             "duplicate field `x` at line 1 column 12"},
        Case{"not_an_object", from_text<Position>, R"("x")",
             "invalid type: string \"x\", expected struct Position at line 1 column 3"},
        Case{"bool", from_text<Position>, "true",
             "invalid type: boolean `true`, expected struct Position at line 1 column 4"},
        // A fault earlier in the document is reported before a later syntax error.
        Case{"type_before_syntax", from_text<Position>, R"({"x": 1.5, "y": })",
             "invalid type: floating point `1.5`, expected i32 at line 1 column 9"},
        Case{"syntax_before_missing", from_text<Position>, R"({"y": 1,})", "trailing comma at line 1 column 9"},
        Case{"type_before_trailing", from_text<Position>, R"({"x": 1.5, "y": 2} x)",
             "invalid type: floating point `1.5`, expected i32 at line 1 column 9"},
        Case{"trailing_characters", from_text<Position>, R"({"x": 1, "y": 2} x)",
             "trailing characters at line 1 column 18"},
        Case{"trailing_whitespace", from_text<Position>, "{\"x\": 1, \"y\": 2} \t\r\n", "ok"},
        // Sequence form: the field values in declaration order.
        Case{"sequence", from_text<Position>, "[1, 2]", "ok"},
        Case{"sequence_short", from_text<Position>, "[1]",
             "invalid length 1, expected struct Position with 2 elements at line 1 column 3"},
        Case{"sequence_empty", from_text<Position>, "[]",
             "invalid length 0, expected struct Position with 2 elements at line 1 column 2"},
        Case{"sequence_long", from_text<Position>, "[1, 2, 3]",
             "invalid length 3, expected struct Position with 2 elements at line 1 column 9"},
        Case{"sequence_element", from_text<Position>, "[1, \"2\"]",
             "invalid type: string \"2\", expected i32 at line 1 column 7"},
        // On the value route errors carry no position, and members are visited in key
        // order rather than document order.
        Case{"value_whole_float", from_value<Position>, R"({"x": 1.0, "y": 2})",
             "invalid type: floating point `1.0`, expected i32"},
        Case{"value_missing", from_value<Position>, R"({"x": 10})", "missing field `y`"},
        Case{"text_order", from_text<Position>, R"({"y": "a", "x": 1.5})",
             "invalid type: string \"a\", expected i32 at line 1 column 9"},
        Case{"value_order", from_value<Position>, R"({"y": "a", "x": 1.5})",
             "invalid type: floating point `1.5`, expected i32"},
        Case{"value_sequence_long", from_value<Position>, "[1, 2, 3]",
             "invalid length 3, expected struct Position with 2 elements"}));

// Modules and Permissions reject unknown keys, matching names case-sensitively, and their bool
// members reject null and numbers. KeyChord and CustomAppPick skip unknown keys, but the skipped
// value is still parsed, so a syntax fault inside it fails the decode. A key is reported just
// after it is read: `{"mcp": true, "camera"` is 22 bytes long, so the column is 22.
INSTANTIATE_TEST_SUITE_P(
    Switches, DecodeTest,
    ::testing::Values(
        Case{"modules_empty", from_text<Modules>, "{}", "ok"},
        Case{"modules_unknown", from_text<Modules>, R"({"mcp": true, "camera": true})",
             std::string("unknown field `camera`, expected one of ") + modules_list + " at line 1 column 22"},
        Case{"modules_unknown_value", from_value<Modules>, R"({"camera": true})",
             std::string("unknown field `camera`, expected one of ") + modules_list},
        Case{"modules_case", from_text<Modules>, R"({"MCP": true})",
             std::string("unknown field `MCP`, expected one of ") + modules_list + " at line 1 column 6"},
        Case{"modules_null", from_text<Modules>, R"({"mcp": null})",
             "invalid type: null, expected a boolean at line 1 column 12"},
        Case{"modules_number", from_value<Modules>, R"({"mcp": 1})", "invalid type: integer `1`, expected a boolean"},
        Case{"modules_duplicate", from_text<Modules>, R"({"mcp": true, "mcp": false})",
             "duplicate field `mcp` at line 1 column 19"},
        Case{"permissions_unknown", from_text<Permissions>, R"({"camera": false})",
             "unknown field `camera`, expected one of `settings`, `feedback_submit`, `computer`, `home`, `wechat` "
             "at line 1 column 9"},
        Case{"permissions_null", from_value<Permissions>, R"({"home": null})",
             "invalid type: null, expected a boolean"},
        // Unknown keys of a record that ignores them are skipped, but must be well-formed.
        Case{"chord_extra", from_text<KeyChord>, R"({"keys": ["control", "v"], "note": {"a": [1, 2]}})", "ok"},
        Case{"chord_extra_broken", from_text<KeyChord>, R"({"keys": ["v"], "note": {"a": [1, 2}})",
             "expected `,` or `]` at line 1 column 36"},
        Case{"chord_missing", from_text<KeyChord>, "{}", "missing field `keys` at line 1 column 2"},
        Case{"chord_keys_map", from_text<KeyChord>, R"({"keys": {}})",
             "invalid type: map, expected a sequence at line 1 column 10"},
        Case{"chord_unknown_key", from_text<KeyChord>, R"({"keys": ["control", "Control"]})",
             "unknown variant `Control`, expected one of `control`, `shift`, `alt`, `left_windows`, `escape`, `a`, "
             "`d`, `v` at line 1 column 30"},
        Case{"chord_string", from_value<KeyChord>, R"("x")", "invalid type: string \"x\", expected struct KeyChord"},
        Case{"pick_missing_path", from_text<CustomAppPick>, R"({"name": "a"})",
             "missing field `path` at line 1 column 13"},
        Case{"pick_number_name", from_text<CustomAppPick>, R"({"name": 5, "path": "p"})",
             "invalid type: integer `5`, expected a string at line 1 column 10"},
        Case{"pick_extra", from_text<CustomAppPick>, R"({"name": "a", "path": "p", "icon": null})", "ok"}));

// AppSettings skips unknown top-level keys, yet its nested ai_capsule_content rejects them. An
// optional string takes null, while a plain bool does not. A u32 member rejects -1 as an
// out-of-range value but 2.5 as the wrong type. The float gain takes integers, and even 1e40,
// which is beyond any finite 32-bit float.
INSTANTIATE_TEST_SUITE_P(
    Settings, DecodeTest,
    ::testing::Values(
        Case{"empty", from_text<AppSettings>, "{}", "ok"},
        Case{"unknown_top_level", from_text<AppSettings>, R"({"old_key": {"x": [true]}})", "ok"},
        Case{"capsule_unknown", from_text<AppSettings>,
             R"({"ai_capsule_content": {"transcription": false, "extra": true}})",
             "unknown field `extra`, expected one of `transcription`, `ai_reply`, `software_status`, `key_scene` at "
             "line 1 column 55"},
        Case{"launch_null", from_text<AppSettings>, R"({"launch_at_login": null})",
             "invalid type: null, expected a boolean at line 1 column 24"},
        Case{"remote_null", from_text<AppSettings>, R"({"selected_remote_id": null})", "ok"},
        Case{"remote_number", from_text<AppSettings>, R"({"selected_remote_id": 1})",
             "invalid type: integer `1`, expected a string at line 1 column 24"},
        Case{"trigger_unknown", from_text<AppSettings>, R"({"voice_trigger_mode": "toggle"})",
             "unknown variant `toggle`, expected `hold` at line 1 column 31"},
        Case{"theme_case", from_text<AppSettings>, R"({"theme_preference": "Dark"})",
             "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 27"},
        Case{"version_negative", from_text<AppSettings>, R"({"schema_version": -1})",
             "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        Case{"version_fraction", from_text<AppSettings>, R"({"schema_version": 2.5})",
             "invalid type: floating point `2.5`, expected u32 at line 1 column 22"},
        Case{"gain_integer", from_text<AppSettings>, R"({"gain_db": 6})", "ok"},
        Case{"gain_huge", from_text<AppSettings>, R"({"gain_db": 1e40})", "ok"},
        Case{"presses_fraction", from_text<AppSettings>,
             R"({"usage_statistics": {"days": {"d1": {"button_presses": 1.5}}}})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 59"},
        Case{"days_not_map", from_text<AppSettings>, R"({"usage_statistics": {"days": []}})",
             "invalid type: sequence, expected a map at line 1 column 31"},
        Case{"duplicate_in_capsule", from_text<AppSettings>,
             R"({"ai_capsule_content": {"ai_reply": true, "ai_reply": true}})",
             "duplicate field `ai_reply` at line 1 column 52"},
        Case{"duplicate_days", from_text<UsageStatistics>, R"({"days": {}, "days": {}})",
             "duplicate field `days` at line 1 column 19"}));

// ButtonAction is tagged by its `type` member, given as a name or as a variant index. Variants are
// numbered from 0 in the listed order, so index 5 picks open_app and then fails on its missing
// target. Index 6 is out of range, and -1 is not an index at all. The sequence form names the
// variant first and then gives its members, so `["open_app"]` lacks one. Members foreign to the
// chosen variant are skipped.
INSTANTIATE_TEST_SUITE_P(
    Actions, DecodeTest,
    ::testing::Values(
        Case{"type_first", from_text<ButtonAction>, R"({"type": "scroll", "direction": "up", "steps": 3})", "ok"},
        Case{"type_missing", from_text<ButtonAction>, R"({"direction": "up", "steps": 3})",
             "missing field `type` at line 1 column 31"},
        Case{"type_twice", from_text<ButtonAction>, R"({"type": "disabled", "x": 1, "type": "disabled"})",
             "duplicate field `type` at line 1 column 35"},
        Case{"type_unknown", from_text<ButtonAction>, R"({"type": "jump"})",
             "unknown variant `jump`, expected one of `disabled`, `shortcut`, `mouse_click`, `mouse_move`, `scroll`, "
             "`open_app` at line 1 column 15"},
        Case{"type_index", from_text<ButtonAction>, R"({"type": 5})", "missing field `target` at line 1 column 11"},
        Case{"type_index_too_large", from_text<ButtonAction>, R"({"type": 6})",
             "invalid value: integer `6`, expected variant index 0 <= i < 6 at line 1 column 10"},
        Case{"type_negative", from_text<ButtonAction>, R"({"type": -1})",
             "invalid type: integer `-1`, expected variant identifier at line 1 column 11"},
        Case{"sequence_form", from_text<ButtonAction>, R"(["disabled"])", "ok"},
        Case{"sequence_form_short", from_text<ButtonAction>, R"(["open_app"])",
             "invalid length 0, expected struct variant ButtonAction::OpenAppAction with 1 element at line 1 column 12"},
        Case{"sequence_empty", from_text<ButtonAction>, R"([])",
             "invalid length 0, expected internally tagged enum ButtonAction at line 1 column 2"},
        Case{"not_an_object", from_text<ButtonAction>, R"("disabled")",
             "invalid type: string \"disabled\", expected internally tagged enum ButtonAction at line 1 column 10"},
        Case{"variant_member_twice", from_text<ButtonAction>, R"({"target": "a", "type": "open_app", "target": "b"})",
             "duplicate field `target` at line 1 column 44"},
        Case{"variant_member_missing", from_text<ButtonAction>, R"({"type": "open_app"})",
             "missing field `target` at line 1 column 20"},
        Case{"variant_member_type", from_value<ButtonAction>, R"({"type": "scroll", "direction": "left", "steps": 1})",
             "unknown variant `left`, expected `up` or `down`"},
        Case{"variant_extra", from_text<ButtonAction>, R"({"type": "disabled", "steps": [1]})", "ok"},
        Case{"type_missing_value", from_value<ButtonAction>, R"({"target": "a"})", "missing field `type`"},
        Case{"shortcut_chord", from_text<ButtonAction>, R"({"type": "shortcut", "chord": {"keys": ["a", "b"]}})",
             "unknown variant `b`, expected one of `control`, `shift`, `alt`, `left_windows`, `escape`, `a`, `d`, "
             "`v` at line 1 column 48"}));

// Each button's value is tried first as the three cells single, double and long, and otherwise as
// one tagged action. A value fitting neither gives one untagged error placed after the whole
// value, while a syntax fault inside it is reported as itself. actions is optional and takes null,
// but applications is a plain list and rejects null.
INSTANTIATE_TEST_SUITE_P(
    Mappings, DecodeTest,
    ::testing::Values(
        Case{"empty", from_text<Wire>, "{}", "ok"},
        Case{"single_action", from_text<Wire>, R"({"actions": {"ok": {"type": "shortcut", "chord": {"keys": ["v"]}}}})",
             "ok"},
        Case{"cells", from_text<Wire>,
             R"({"actions": {"ok": {"single": {"type": "disabled"}, "double": {"type": "disabled"},
                                   "long": {"type": "mouse_click", "kind": "middle"}}}})",
             "ok"},
        Case{"cells_without_long", from_text<Wire>,
             R"({"actions": {"ok": {"single": {"type": "disabled"}, "double": {"type": "disabled"}}}})",
             "data did not match any variant of untagged enum ButtonActionsWire at line 1 column 83"},
        Case{"cells_without_long_value", from_value<Wire>,
             R"({"actions": {"ok": {"single": {"type": "disabled"}, "double": {"type": "disabled"}}}})",
             "data did not match any variant of untagged enum ButtonActionsWire"},
        Case{"neither_form", from_text<Wire>, R"({"actions": {"ok": 5}})",
             "data did not match any variant of untagged enum ButtonActionsWire at line 1 column 20"},
        // A syntax error inside the value is reported as such.
        Case{"broken_inside", from_text<Wire>, R"({"actions": {"ok": {"single": x}}})",
             "expected value at line 1 column 31"},
        Case{"unknown_button", from_text<Wire>, R"({"actions": {"volume-up": {"type": "disabled"}}})",
             std::string("unknown variant `volume-up`, expected one of ") + buttons_list + " at line 1 column 24"},
        Case{"upper_case_button", from_value<Wire>, R"({"actions": {"OK": {"type": "disabled"}}})",
             std::string("unknown variant `OK`, expected one of ") + buttons_list},
        Case{"actions_null", from_text<Wire>, R"({"actions": null})", "ok"},
        Case{"actions_list", from_text<Wire>, R"({"actions": []})",
             "invalid type: sequence, expected a map at line 1 column 13"},
        Case{"enabled_null", from_text<Wire>, R"({"enabled": null})",
             "invalid type: null, expected a boolean at line 1 column 16"},
        Case{"applications_null", from_text<Wire>, R"({"applications": null})",
             "invalid type: null, expected a sequence at line 1 column 21"},
        Case{"application_incomplete", from_text<Wire>,
             R"({"applications": [{"name": "a", "path": "p"}, {"name": "b"}]})",
             "missing field `path` at line 1 column 59"},
        Case{"member_twice", from_text<Wire>, R"({"enabled": true, "enabled": true})",
             "duplicate field `enabled` at line 1 column 27"}));

// With every member absent, each takes its declared default: for Modules that turns input_controls
// on, and for Wire it leaves actions empty. An explicit null for actions gives the same record as
// leaving it out.
TEST(RecordDecodeTest, EmptyObjectsGiveTheDefaults) {
  EXPECT_EQ(decode_text<AppSettings>("{}").value(), AppSettings{});
  EXPECT_EQ(decode_text<Modules>("{}").value(), Modules{});
  EXPECT_TRUE(decode_text<Modules>("{}")->input_controls);
  EXPECT_EQ(decode_text<Permissions>("{}").value(), Permissions{});
  const Wire wire = decode_text<Wire>("{}").value();
  EXPECT_TRUE(wire.enabled);
  EXPECT_FALSE(wire.actions.has_value());
  EXPECT_TRUE(wire.applications.empty());
  EXPECT_EQ(decode_text<Wire>(R"({"actions": null})").value(), wire);
}

// A nested object naming one member keeps the nested type's defaults for the rest, so only
// transcription turns off. Top-level members left unnamed, such as subtitle_enabled, keep theirs,
// and the integer 6 becomes the float 6.0.
TEST(RecordDecodeTest, PresentMembersReplaceDefaults) {
  auto s = decode_text<AppSettings>(R"({"ai_capsule_content": {"transcription": false}, "gain_db": 6,
      "selected_remote_id": "r1", "theme_preference": "dark", "schema_version": 2})");
  ASSERT_TRUE(s.has_value()) << s.error();
  AiCapsuleContent content;
  content.transcription = false;
  EXPECT_EQ(s->ai_capsule_content, content);
  EXPECT_EQ(s->gain_db, 6.0f);
  EXPECT_EQ(s->selected_remote_id, "r1");
  EXPECT_EQ(s->theme_preference, ThemePreference::dark);
  EXPECT_EQ(s->schema_version, 2u);
  EXPECT_TRUE(s->subtitle_enabled);

  auto p = decode_text<Permissions>(R"({"wechat": false})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->wechat);
  EXPECT_TRUE(p->settings && p->feedback_submit && p->computer && p->home);
}

// Floats accept integers and narrow to the member's width, so 1e40 exceeds the 32-bit range and
// becomes infinity. The largest u64 converts to the nearest double, which the expected literal
// rounds to as well.
TEST(RecordDecodeTest, FloatsTakeAnyNumber) {
  // A 32-bit field narrows: beyond its range the value is infinite.
  EXPECT_TRUE(std::isinf(decode_text<AppSettings>(R"({"gain_db": 1e40})")->gain_db));
  EXPECT_EQ(decode_text<AppSettings>(R"({"gain_db": -3})")->gain_db, -3.0f);
  EXPECT_EQ(decode_text<AppSettings>(R"({"gain_db": 0.1})")->gain_db, 0.1f);
  auto day = decode_text<DailyUsage>(R"({"voice_seconds": 18446744073709551615})");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->voice_seconds, 18446744073709551615.0);
}

// The text route rejects the second `x` where it is read, at column 20. parse keeps only the last
// of equal keys, so the value route never sees a repeat and yields x = 3.
TEST(RecordDecodeTest, TextRejectsRepeatedKeyWhereValueKeepsTheLast) {
  constexpr std::string_view text = R"({"x": 1, "y": 2, "x": 3})";
  EXPECT_EQ(from_text<Position>(text), "duplicate field `x` at line 1 column 20");
  auto value = parse(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(decode_value<Position>(*value).value(), (Position{3, 2}));
}

// Unlike a repeated record member, a repeated map key is accepted on the text route, and two
// distinct dates remain.
TEST(RecordDecodeTest, MapKeyRepeatedReplacesTheEntry) {
  auto stats = decode_text<UsageStatistics>(
      R"({"days": {"2024-05-01": {"button_presses": 4}, "2024-04-30": {}, "2024-05-01": {"voice_sessions": 2}}})");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  ASSERT_EQ(stats->days.size(), 2u);
  // The later entry replaces the earlier one whole; nothing of it is merged.
  EXPECT_EQ(stats->days.at("2024-05-01"), (DailyUsage{0, 2, 0.0}));

  // The same holds for an enum-keyed map: the disabled action for ok gives way to the open_app
  // one.
  auto wire = decode_text<Wire>(
      R"({"actions": {"ok": {"type": "disabled"}, "ok": {"type": "open_app", "target": "calc.exe"}}})");
  ASSERT_TRUE(wire.has_value()) << wire.error();
  ASSERT_EQ(wire->actions->size(), 1u);
  EXPECT_EQ(std::get<ButtonAction>(wire->actions->at(RemoteButton::ok)), ButtonAction(OpenAppAction{"calc.exe"}));
}

// The decoded map is ordered by enumerator, not by document: back, ok, play_pause, matching
// buttons_list.
TEST(RecordDecodeTest, EnumKeyedMapKeepsEnumerationOrder) {
  auto wire = decode_text<Wire>(
      R"({"actions": {"play_pause": {"type": "disabled"}, "back": {"type": "disabled"}, "ok": {"type": "disabled"}}})");
  ASSERT_TRUE(wire.has_value()) << wire.error();
  std::vector<RemoteButton> order;
  for (const auto& [button, actions] : *wire->actions) order.push_back(button);
  EXPECT_EQ(order, (std::vector{RemoteButton::back, RemoteButton::ok, RemoteButton::play_pause}));
}

// back has all three cells and decodes as cells, while ok has only an action's members. home has
// `type` and one cell key, so the cells attempt fails; the single-action attempt then succeeds and
// skips `single` as an unknown member.
TEST(RecordDecodeTest, ActionsWireTriesCellsThenOneAction) {
  auto wire = decode_text<Wire>(R"({"actions": {
      "ok": {"type": "shortcut", "chord": {"keys": ["control", "v"]}},
      "back": {"single": {"type": "scroll", "direction": "down", "steps": 2},
               "double": {"type": "mouse_move", "direction": "left", "distance": 40},
               "long": {"type": "disabled"}},
      "home": {"type": "open_app", "target": "x", "single": {"type": "disabled"}}}})");
  ASSERT_TRUE(wire.has_value()) << wire.error();
  const auto& actions = *wire->actions;
  EXPECT_EQ(std::get<ButtonAction>(actions.at(RemoteButton::ok)),
            ButtonAction(ShortcutAction{KeyChord{{KeyCode::control, KeyCode::v}}}));
  const auto& cells = std::get<ButtonActionsCells>(actions.at(RemoteButton::back));
  EXPECT_EQ(cells.single, ButtonAction(ScrollAction{ScrollDirection::down, 2}));
  EXPECT_EQ(cells.double_press, ButtonAction(MouseMoveAction{MoveDirection::left, 40}));
  EXPECT_EQ(cells.long_press, ButtonAction(DisabledAction{}));
  // "type" and one cell key but not all three: a single action.
  EXPECT_EQ(std::get<ButtonAction>(actions.at(RemoteButton::home)), ButtonAction(OpenAppAction{"x"}));
}

// The tag may come after the variant's members, and both orders give the same action.
TEST(RecordDecodeTest, TagMayStandAnywhere) {
  auto first = decode_text<ButtonAction>(R"({"type": "mouse_move", "direction": "right", "distance": 7})");
  auto last = decode_text<ButtonAction>(R"({"direction": "right", "distance": 7, "type": "mouse_move"})");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(*first, ButtonAction(MouseMoveAction{MoveDirection::right, 7}));
}

// A null root gives an empty optional, even with whitespace around it. A present object must still
// decode fully, and a root that is not optional rejects null.
TEST(RecordDecodeTest, OptionalRoot) {
  auto none = decode_text<std::optional<KeyChord>>(" null\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto chord = decode_text<std::optional<KeyChord>>(R"({"keys": ["alt", "escape"]})");
  ASSERT_TRUE(chord.has_value());
  EXPECT_EQ(**chord, (KeyChord{{KeyCode::alt, KeyCode::escape}}));
  EXPECT_EQ(from_text<std::optional<KeyChord>>("{}"), "missing field `keys` at line 1 column 2");
  EXPECT_EQ(from_text<KeyChord>("null"), "invalid type: null, expected struct KeyChord at line 1 column 4");
}

// The reader does not skip byte-order marks, so callers strip them first: strip_utf8_bom removes
// one, and strip_leading_feff removes every leading one.
TEST(RecordDecodeTest, ByteOrderMarkForms) {
  const std::string bom = "\xEF\xBB\xBF";
  // settings.json strips one; other readers fail at line 1, column 1.
  EXPECT_EQ(decode_text<AppSettings>(strip_utf8_bom(bom + "{}")).value(), AppSettings{});
  EXPECT_EQ(from_text<Wire>(bom + "{}"), "expected value at line 1 column 1");
  EXPECT_EQ(from_text<Modules>(bom + bom + "{}"), "expected value at line 1 column 1");
  EXPECT_EQ(decode_text<Modules>(strip_leading_feff(bom + bom + R"({"mcp": true})"))->mcp, true);
}

// A name-only enumeration takes a string, or a map with exactly one key whose value is null. Any
// other kind of value fails at its first byte, column 1. A map with the wrong key count is
// reported after its closing brace, so `{}` gives column 2. Names match exactly, so a leading
// space counts as part of the name.
TEST(RecordDecodeTest, NameOnlyEnumerationForms) {
  struct EnumCase {
    std::string text;
    std::string expected;
  };
  const EnumCase cases[] = {
      {R"("down")", "ok"},
      {R"({"down": null})", "ok"},
      {R"({"down": 1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"up": null, "down": null})", "invalid value: map, expected map with a single key at line 1 column 19"},
      {R"({"sideways": null})", "unknown variant `sideways`, expected `up` or `down` at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected string or map at line 1 column 1"},
      {"[\"up\"]", "invalid type: sequence, expected string or map at line 1 column 1"},
      {R"(" down")", "unknown variant ` down`, expected `up` or `down` at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<ScrollDirection>(c.text), c.expected) << c.text;
  EXPECT_EQ(decode_text<ScrollDirection>(R"({"down": null})").value(), ScrollDirection::down);
  EXPECT_EQ(from_value<ScrollDirection>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(from_value<ScrollDirection>("{}"), "invalid value: map, expected map with a single key");
}

// Repeats collapse into one member, and the set iterates in enumeration order. Names are
// case-sensitive, so `Single` fails.
TEST(RecordDecodeTest, SetKeepsEachMemberOnce) {
  auto set = decode_text<std::set<ButtonTrigger>>(R"(["long", "single", "long"])");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (std::set{ButtonTrigger::single, ButtonTrigger::long_press}));
  EXPECT_EQ(from_text<std::set<ButtonTrigger>>(R"(["single", "Single"])"),
            "unknown variant `Single`, expected one of `single`, `double`, `long` at line 1 column 19");
}

// A Value target takes any JSON as parse would build it, so the nested repeated `b` keeps its last
// value instead of being rejected as it would be for a record member.
TEST(RecordDecodeTest, ValueMembersTakeAnyJson) {
  auto v = decode_text<std::map<std::string, Value>>(R"({"a": [1, {"b": null, "b": 2}], "c": -0.5})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->at("c"), Value(-0.5));
  EXPECT_EQ(v->at("a"), parse(R"([1, {"b": 2}])").value());
}

// In sequence form, trailing members may be left out and take their defaults: two elements set
// transcription and ai_reply, and the other two stay true. More elements than members fail after
// the closing bracket, at column 30.
TEST(RecordDecodeTest, SequenceFormMayLeaveOutTrailingDefaults) {
  auto content = decode_text<AiCapsuleContent>("[false, true]");
  ASSERT_TRUE(content.has_value()) << content.error();
  EXPECT_EQ(*content, (AiCapsuleContent{false, true, true, true}));
  EXPECT_EQ(from_text<AiCapsuleContent>("[true, true, true, true, true]"),
            "invalid length 5, expected struct AiCapsuleContent with 4 elements at line 1 column 30");
  EXPECT_EQ(decode_text<CustomAppPick>(R"(["n", "p"])").value(), (CustomAppPick{"n", "p"}));
}

TEST(RecordDecodeTest, PresentMembersStartAfresh) {
  // Absent: the outer record's defaults. Present: decoded from scratch, so nothing of
  // those defaults is merged in.
  const CapsuleDefaults absent = decode_text<CapsuleDefaults>("{}").value();
  EXPECT_EQ(absent.content, (AiCapsuleContent{false, false, false, false}));
  EXPECT_EQ(absent.keys, std::vector{KeyCode::a});
  const CapsuleDefaults present =
      decode_text<CapsuleDefaults>(R"({"content": {"key_scene": false}, "keys": ["v"]})").value();
  // Here the expected value is AiCapsuleContent's own defaults with key_scene off, and none of
  // CapsuleDefaults' all-false values.
  EXPECT_EQ(present.content, (AiCapsuleContent{true, true, true, false}));
  EXPECT_EQ(present.keys, std::vector{KeyCode::v});
}

// decode_arg picks one member of a command's argument object and decodes it through the value
// route, so its messages carry no position. Each failure is prefixed with the argument and command
// names, and an absent key gives its own missing-key message.
TEST(DecodeArgTest, ArgumentErrors) {
  const Value args = parse(R"({"modules": 5, "position": {"x": 1, "y": 2}, "mappings": {"x": 1, "x": 2}})").value();
  EXPECT_EQ(decode_arg<Modules>("set_feature_modules", "modules", Value(Object())).error(),
            "invalid args `modules` for command `set_feature_modules`: command set_feature_modules missing "
            "required key modules");
  EXPECT_EQ(decode_arg<Modules>("set_feature_modules", "modules", args).error(),
            "invalid args `modules` for command `set_feature_modules`: invalid type: integer `5`, expected struct "
            "Modules");
  // A member that decodes is returned as the record; the bad `modules` member in the same object
  // does not affect it.
  EXPECT_EQ(decode_arg<Position>("save_ai_capsule_position", "position", args).value(), (Position{1, 2}));
  // The argument object keeps one member per key: a repeated key is never seen.
  EXPECT_TRUE(decode_arg<Wire>("save_button_mappings", "mappings", args).has_value());
  const Value unknown = parse(R"({"permissions": {"camera": true}})").value();
  EXPECT_EQ(decode_arg<Permissions>("set_voice_permissions", "permissions", unknown).error(),
            "invalid args `permissions` for command `set_voice_permissions`: unknown field `camera`, expected one of "
            "`settings`, `feedback_submit`, `computer`, `home`, `wechat`");
  // An optional argument may be missing.
  auto none = decode_arg<std::optional<Position>>("save_ai_capsule_position", "position", Value(Object()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quelto::base::json
