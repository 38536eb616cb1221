/*
 * Checks encoding records into JSON text, compact or pretty, and into value trees. encode writes a
 * record's members in declared order, while to_value builds a tree whose objects keep their keys
 * sorted, so to_compact of that tree reorders them. Other tests cover absent optionals written as
 * null or left out, enum-keyed maps and sets written in enumeration order, tagged button actions,
 * floats that are not finite and a writer failure. For Wire, both forms are also decoded back and
 * compared with the original.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "base/json/record.h"
#include "base/tests/json_test_records.h"

namespace quelto::base::json {
namespace {

using namespace test_records;

// A scene's inherited cells: left out of the encoded form when there are none.
struct SceneOverrides {
  std::string id;
  std::optional<std::map<RemoteButton, std::set<ButtonTrigger>>> overrides;
  std::optional<std::string> note;
};
// The schema is found through the Type<SceneOverrides> tag. With Omit::if_none an empty overrides
// is left out entirely, while note, declared without it, is written as null.
constexpr auto json_schema(Type<SceneOverrides>) {
  using R = SceneOverrides;
  return record<R>("SceneOverrides", required("id", &R::id), optional("overrides", &R::overrides, Omit::if_none),
                   optional("note", &R::note));
}

// A failed encoding shows up as its message behind `error: `, so a mismatch prints the cause
// instead of throwing from value().
std::string compact(const auto& v) {
  auto text = encode(v);
  return text ? *text : "error: " + text.error();
}

// Builds a mapping with both shapes of button actions: a single action for ok and play_pause, and
// three cells for back.
Wire sample_wire() {
  Wire w;
  w.actions.emplace();
  // Inserted out of order: written in button order.
  (*w.actions)[RemoteButton::play_pause] = ButtonActionsWire(ButtonAction(DisabledAction{}));
  (*w.actions)[RemoteButton::ok] =
      ButtonActionsWire(ButtonAction(ShortcutAction{KeyChord{{KeyCode::control, KeyCode::v}}}));
  (*w.actions)[RemoteButton::back] = ButtonActionsWire(ButtonActionsCells{
      ButtonAction(ScrollAction{ScrollDirection::down, 2}), ButtonAction(MouseClickAction{MouseClickKind::middle}),
      ButtonAction(OpenAppAction{"C:\\Windows\\notepad.exe"})});
  return w;
}

// Pretty output indents by two spaces and puts one member per line, and an empty map stays `{}` on
// one line. Empty optional strings are written as null, and the float gain keeps a fraction, as
// 0.0.
TEST(RecordEncodeTest, DefaultSettingsPretty) {
  auto text = encode(AppSettings{}, Style::pretty);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"({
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
})");
}

// The same record is shown both ways. encode follows declaration order, so radezer comes first;
// the value tree sorts its keys, so attendance comes first.
TEST(RecordEncodeTest, MembersInDeclarationOrderValueTreeSorted) {
  EXPECT_EQ(compact(Modules{}),
            R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
            R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
            R"("input_controls":true})");
  EXPECT_EQ(to_compact(to_value(Modules{})).value(),
            R"({"attendance":false,"automation":false,"cloud":false,"cloud_automation":false,"group_watch":false,)"
            R"("home":false,"input_controls":true,"mcp":false,"radezer":false,"vox3":false,"wechat":false,)"
            R"("window_recognition":false})");
  EXPECT_EQ(compact(Position{-1, 2}), R"({"x":-1,"y":2})");
}

// Button keys come out in enumeration order (back, ok, play_pause) although play_pause was
// inserted first. The tag `type` leads each action's members, and the cells are written single,
// double, long.
TEST(RecordEncodeTest, MappingsWithTaggedActions) {
  const Wire w = sample_wire();
  EXPECT_EQ(compact(w),
            R"({"enabled":true,"actions":{)"
            R"("back":{"single":{"type":"scroll","direction":"down","steps":2},)"
            R"("double":{"type":"mouse_click","kind":"middle"},)"
            R"("long":{"type":"open_app","target":"C:\\Windows\\notepad.exe"}},)"
            R"("ok":{"type":"shortcut","chord":{"keys":["control","v"]}},)"
            R"("play_pause":{"type":"disabled"}}})");
  // In a value tree the tag is sorted among the members, and so are the buttons by name.
  EXPECT_EQ(to_compact(to_value(w)).value(),
            R"({"actions":{)"
            R"("back":{"double":{"kind":"middle","type":"mouse_click"},)"
            R"("long":{"target":"C:\\Windows\\notepad.exe","type":"open_app"},)"
            R"("single":{"direction":"down","steps":2,"type":"scroll"}},)"
            R"("ok":{"chord":{"keys":["control","v"]},"type":"shortcut"},)"
            R"("play_pause":{"type":"disabled"}},"enabled":true})");
  // What is written reads back the same.
  EXPECT_EQ(decode_text<Wire>(compact(w)).value(), w);
  EXPECT_EQ(decode_value<Wire>(to_value(w)).value(), w);
}

// A default Wire writes its empty actions optional as null.
TEST(RecordEncodeTest, AbsentAndEmptyMembers) {
  Wire w;
  EXPECT_EQ(compact(w), R"({"enabled":true,"actions":null})");  // an empty list is left out
  w.applications.push_back({"记事本", "C:\\notepad.exe"});
  EXPECT_EQ(compact(w),
            R"({"enabled":true,"actions":null,"applications":[{"name":"记事本","path":"C:\\notepad.exe"}]})");

  SceneOverrides scene{"s1", std::nullopt, std::nullopt};
  EXPECT_EQ(compact(scene), R"({"id":"s1","note":null})");
  // The value tree leaves the member out as well, instead of holding a null there.
  EXPECT_EQ(to_compact(to_value(scene)).value(), R"({"id":"s1","note":null})");
  scene.overrides.emplace();
  EXPECT_EQ(compact(scene), R"({"id":"s1","overrides":{},"note":null})");
  (*scene.overrides)[RemoteButton::ok] = {ButtonTrigger::long_press, ButtonTrigger::single};
  EXPECT_EQ(compact(scene), R"({"id":"s1","overrides":{"ok":["single","long"]},"note":null})");

  auto pretty = encode(UsageStatistics{}, Style::pretty);
  EXPECT_EQ(pretty.value(), "{\n  \"days\": {}\n}");
  EXPECT_EQ(encode(std::optional<KeyChord>()).value(), "null");
}

// gain_db is a 32-bit float, so 0.1f is written as 0.1 and not as the longer text of its widened
// double. NaN and infinity have no JSON form: they are written as null, and to_value gives a null
// value for them as well.
TEST(RecordEncodeTest, FloatWidthsAndNonFiniteValues) {
  AppSettings s;
  s.gain_db = 0.1f;  // the 32-bit form: the shortest text of the 32-bit value
  EXPECT_NE(compact(s).find(R"("gain_db":0.1,)"), std::string::npos) << compact(s);
  s.gain_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(compact(s).find(R"("gain_db":null,)"), std::string::npos) << compact(s);
  EXPECT_EQ(to_value(s).get("gain_db")->kind(), Kind::null);

  UsageStatistics stats;
  stats.days["b"] = {1, 2, std::numeric_limits<double>::infinity()};
  stats.days["a"] = {0, 0, 12.5};
  EXPECT_EQ(compact(stats),
            R"({"days":{"a":{"button_presses":0,"voice_sessions":0,"voice_seconds":12.5},)"
            R"("b":{"button_presses":1,"voice_sessions":2,"voice_seconds":null}}})");
  EXPECT_EQ(to_value(stats).get("days")->get("b")->get("voice_seconds")->kind(), Kind::null);
  EXPECT_EQ(*to_value(stats).get("days")->get("a")->get("voice_seconds"), Value(12.5));
}

// A member string the writer rejects fails the whole encode, and no partial text is returned.
TEST(RecordEncodeTest, WriterErrorFailsTheEncoding) {
  auto text = encode(CustomAppPick{"bad \xFF", "p"});
  EXPECT_FALSE(text.has_value());
}

}  // namespace
}  // namespace quelto::base::json
