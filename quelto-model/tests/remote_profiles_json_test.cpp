/*
 * Pins the JSON wire forms of the remote-profile records: button actions, mapping tables, VOX3
 * bindings, scenes, rules, profiles, the profile store and the mapping configuration. Most
 * accepted texts go through from_both, so the text reader and the value-tree reader must agree,
 * and the result is then written back to show its canonical form. Refused texts go through the
 * value route alone, so the expected messages are exact and carry no position. The writers are
 * checked for member order: direct encoding keeps a fixed record order, while the value tree sorts
 * members by name.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quelto-model/tests/record_forms.h"

#include "base/json/record.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/remote_profiles.h"
#include "quelto-model/vox3_bindings.h"

namespace quelto::model {
namespace {

namespace json = base::json;
using testing::compact;
using testing::error_of;
using testing::from_both;
using testing::pretty;
using testing::tree;

// Accepted forms of one action, each with the object form it is written back as.
TEST(ButtonActionFormsTest, IndexTagsArrayFormsAndDefaults) {
  // Each pair shows a tolerance of the reader. A numeric type is a variant index (3 is scroll, 5
  // is mouse_move). Steps defaults to 1. Positional arrays stand for objects. A unit variant may
  // be written as a one-key object. Unknown members, such as chord and whatever once type 0
  // selects disabled, are ignored.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {R"({"type":3,"direction":"down","steps":2})", R"({"type":"scroll","direction":"down","steps":2})"},
      {R"({"type":"scroll","direction":"up"})", R"({"type":"scroll","direction":"up","steps":1})"},
      {R"(["scroll","down"])", R"({"type":"scroll","direction":"down","steps":1})"},
      {R"([5,"left",7])", R"({"type":"mouse_move","direction":"left","distance":7})"},
      {R"(["shortcut",{"keys":["a"]}])", R"({"type":"shortcut","chord":{"keys":["a"]}})"},
      {R"(["disabled"])", R"({"type":"disabled"})"},
      {R"({"type":"mouse_click","kind":{"middle":null}})", R"({"type":"mouse_click","kind":"middle"})"},
      {R"({"type":0,"chord":5,"whatever":[1]})", R"({"type":"disabled"})"},
      {R"({"type":"open_app","target":"mivora:ai-focus","x":1})", R"({"type":"open_app","target":"mivora:ai-focus"})"},
  };
  // The written form is compared rather than the decoded value, so one check covers both the
  // reading and the canonical object form the action is written back as.
  for (const auto& [text, written] : accepted) {
    auto a = from_both<ButtonAction>(text);
    ASSERT_TRUE(a.has_value()) << text << ": " << a.error();
    EXPECT_EQ(compact(*a), written) << text;
  }

  // Six variants exist, so index 6 is out of range. Steps must fit u16 (0 to 65535), which rules
  // out -1, 1.5 and 65536. In array forms the count excludes the tag, so ["mouse_move","up"] has
  // one element of the two needed.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"type":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":"mouse_move","direction":"up"})", "missing field `distance`"},
      {R"({"type":"scroll","direction":"up","steps":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"scroll","direction":"up","steps":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"type":"scroll","direction":"up","steps":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"open_app","target":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"mouse_click","kind":"back"})",
       "unknown variant `back`, expected one of `left`, `right`, `double_left`, `middle`"},
      {R"(["mouse_move","up"])", "invalid length 1, expected struct variant ButtonAction::MouseMove with 2 elements"},
      {R"(["open_app"])", "invalid length 0, expected struct variant ButtonAction::OpenApp with 1 element"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ButtonAction"},
  };
  for (const auto& [text, message] : refused) {
    // The value route is used here so each message compares whole, without the position suffix the
    // text route appends.
    EXPECT_EQ(error_of(json::decode_value<ButtonAction>(*json::parse(text))), message) << text;
  }
}

// The array form is [enabled, actions, applications]. Two or three elements decode; one, zero or
// four fail.
TEST(ButtonMappingsFormsTest, ArrayFormNeedsEnabledAndActions) {
  auto two = from_both<ButtonMappings>(R"([false,{"ok":{"type":"disabled"}}])");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_FALSE(two->enabled);
  EXPECT_EQ(two->actions.size(), 1u);
  // null in the actions position is accepted, and each application is a two-element [name, path]
  // array.
  auto three = from_both<ButtonMappings>(R"([true,null,[["记事本","C:\\a.exe"]]])");
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->applications, (std::vector<CustomAppPick>{{.name = "记事本", .path = "C:\\a.exe"}}));
  // The text route adds where reading stopped. Column 6 in "[true]" and column 2 in "[]" are both
  // the closing bracket.
  EXPECT_EQ(error_of(from_both<ButtonMappings>("[true]")), "invalid length 1, expected struct Wire with 3 elements at line 1 column 6");
  EXPECT_EQ(error_of(from_both<ButtonMappings>("[]")), "invalid length 0, expected struct Wire with 3 elements at line 1 column 2");
  EXPECT_FALSE(from_both<ButtonMappings>(R"([true,{},[],1])").has_value());
  // In the object form enabled may be left off, since a scene with empty mappings writes enabled
  // true, but it may not be null.
  EXPECT_EQ(error_of(json::decode_value<ButtonMappings>(*json::parse(R"({"enabled":null})"))),
            "invalid type: null, expected a boolean");
  // A CustomAppPick array needs both name and path.
  EXPECT_EQ(error_of(json::decode_value<CustomAppPick>(*json::parse(R"(["a"])"))),
            "invalid length 1, expected struct CustomAppPick with 2 elements");
  // A cells entry as an array of exactly three actions.
  auto cells = from_both<ButtonMappings>(R"({"actions":{"ok":[{"type":"disabled"},["scroll","up"],["disabled"]]}})");
  ASSERT_TRUE(cells.has_value()) << cells.error();
  // The three actions fill single, double and long in that order. The second, scroll up with steps
  // defaulted to 1, therefore lands in double_.
  EXPECT_EQ(cells->actions.at(RemoteButton::ok).double_, ButtonAction(ScrollAction{ScrollDirection::up, 1}));
}

TEST(VoxBindingsTest, RecordAndPresetCheck) {
  // Unlike ButtonAction, Bindings needs all three triggers and refuses unknown members.
  EXPECT_EQ(from_both<vox3::Bindings>(R"({"single":"a","double":"b","long":"c"})").value(),
            (vox3::Bindings{.single = "a", .double_ = "b", .long_ = "c"}));
  EXPECT_EQ(error_of(json::decode_value<vox3::Bindings>(*json::parse(R"({"single":"a","double":"b","long":"c","x":1})"))),
            "unknown field `x`, expected one of `single`, `double`, `long`");
  EXPECT_EQ(error_of(json::decode_value<vox3::Bindings>(*json::parse(R"({"single":"a","double":"b"})"))),
            "missing field `long`");
  // A default Bindings writes these three preset values, in the order single, double, long.
  EXPECT_EQ(compact(vox3::Bindings{}), R"({"single":"toggle_ai","double":"open_mivora","long":"none"})");

  // A reference has exactly three colon-separated parts: the lowercase remote prefix, a lowercase
  // button name and one of single, double or long. Wrong case, a missing or extra part, an empty
  // button or an empty text all fail.
  const std::pair<std::string_view, bool> references[] = {
      {"remote:ok:single", true},       {"remote:play_pause:long", true}, {"remote:ok", false},
      {"remote:ok:single:x", false},    {"remote:OK:single", false},      {"remote:ok:triple", false},
      {"Remote:ok:single", false},      {"remote::single", false},        {"", false},
  };
  for (const auto& [text, is_reference] : references) {
    EXPECT_EQ(vox3::parse_button_reference(text).has_value(), is_reference) << text;
  }
  // A parsed reference yields the button and trigger as a pair, with "double" mapping to
  // ButtonTrigger::double_.
  EXPECT_EQ(vox3::parse_button_reference("remote:volume_up:double").value(),
            std::pair(RemoteButton::volume_up, ButtonTrigger::double_));
  // The first set, made of none, a button reference and a preset name, passes. The second, which
  // includes the unknown name explode, fails with the fixed message below.
  EXPECT_TRUE(vox3::check_vox3_b_key_preset(vox3::Bindings{.single = "none", .double_ = "remote:ok:long", .long_ = "open_mivora"}));
  auto bad = vox3::check_vox3_b_key_preset(vox3::Bindings{.single = "none", .double_ = "toggle_ai", .long_ = "explode"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "VOX3 B 键预设无效");
}

// The smallest accepted scene: id, name and mappings are required, while vox and overrides may be
// absent.
constexpr std::string_view kSceneMinimal = R"({"id":"s","name":"n","mappings":{}})";

TEST(SceneFormsTest, VoxDefaultsAndOverrides) {
  auto plain = from_both<Scene>(kSceneMinimal);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->vox, vox3::Bindings{});
  EXPECT_FALSE(plain->overrides.has_value());
  // Writing fills in defaults. mappings gains enabled true and an empty actions table, and vox
  // gets its preset values. An absent overrides is left out entirely.
  EXPECT_EQ(compact(*plain),
            R"({"id":"s","name":"n","mappings":{"enabled":true,"actions":{}},)"
            R"("vox":{"single":"toggle_ai","double":"open_mivora","long":"none"}})");
  // overrides null reads the same as no overrides at all.
  EXPECT_EQ(from_both<Scene>(R"({"id":"s","name":"n","mappings":{},"overrides":null})").value(), *plain);

  // An empty overrides object is not the same as none: it is kept, and written back as {}.
  auto empty = from_both<Scene>(R"({"id":"s","name":"n","mappings":{},"overrides":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->overrides.has_value());
  EXPECT_TRUE(compact(*empty).ends_with(R"(,"overrides":{}})"));

  auto sets = from_both<Scene>(
      R"({"id":"s","name":"n","mappings":{},"overrides":{"power":[],"ok":["long","single","long"]}})");
  ASSERT_TRUE(sets.has_value()) << sets.error();
  // Override lists act as sets. The repeated long collapses, and the list is written single before
  // long, in trigger order rather than input or alphabetical order. Buttons come out ok before
  // power, not in input order.
  EXPECT_TRUE(compact(*sets).ends_with(R"(,"overrides":{"ok":["single","long"],"power":[]}})")) << compact(*sets);

  // Array form: vox and overrides may be left off.
  EXPECT_EQ(from_both<Scene>(R"(["s","n",{}])").value(), *plain);

  // Unlike overrides, vox refuses null. A scene needs name and id, each override value must be an
  // array of known triggers, and vox rejects unknown members.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"id":"s","name":"n","mappings":{},"vox":null})", "invalid type: null, expected struct Bindings"},
      {R"({"id":"s","mappings":{}})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":"s","name":"n","mappings":{},"overrides":{"ok":"single"}})",
       "invalid type: string \"single\", expected a sequence"},
      {R"({"id":"s","name":"n","mappings":{},"overrides":{"ok":["triple"]}})",
       "unknown variant `triple`, expected one of `single`, `double`, `long`"},
      {R"({"id":"s","name":"n","mappings":{},"vox":{"single":"a","double":"b","long":"c","more":""}})",
       "unknown field `more`, expected one of `single`, `double`, `long`"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(error_of(json::decode_value<Scene>(*json::parse(text))), message) << text;
  }
}

TEST(RuleAndProfileFormsTest, RequiredMembersAndRevisionRange) {
  // The text already lists every member in canonical order, so it must round-trip unchanged.
  // windowClass is required even though it may be empty.
  constexpr std::string_view rule = R"({"id":"r","name":"n","enabled":true,"executable":"a.exe","windowClass":"","scene":"s"})";
  auto r = from_both<Rule>(rule);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(compact(*r), rule);
  EXPECT_EQ(error_of(json::decode_value<Rule>(*json::parse(R"({"id":"r","name":"n","enabled":true,"executable":"a","scene":"s"})"))),
            "missing field `windowClass`");

  // Builds a complete profile around one revision literal, so only the number varies between
  // cases.
  auto profile_with = [](std::string_view revision) {
    return std::string(R"({"revision":)") + std::string(revision) +
           R"(,"activeScene":"s","locked":false,"fallbackScene":"s","scenes":[],"rules":[]})";
  };
  // The largest u64, 18446744073709551615, must come through exactly.
  EXPECT_EQ(from_both<Profile>(profile_with("18446744073709551615")).value().revision,
            std::numeric_limits<std::uint64_t>::max());
  // Only plain non-negative integers pass. 2.0 and 1e3 are refused as floating point, and the
  // message shows 1e3 as 1000.0. Leaving out locked is also refused.
  const std::pair<std::string, std::string_view> refused[] = {
      {profile_with("-1"), "invalid value: integer `-1`, expected u64"},
      {profile_with("2.0"), "invalid type: floating point `2.0`, expected u64"},
      {profile_with("1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {R"({"revision":1,"activeScene":"s","fallbackScene":"s","scenes":[]})", "missing field `locked`"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(error_of(json::decode_value<Profile>(*json::parse(text))), message) << text;
  }
}

TEST(ProfileStoreFormsTest, PrettyWriterOrderAndRepeatedProfiles) {
  const std::string_view text = R"({"profiles":{"vox3":{"revision":1,"activeScene":"s","locked":true,"fallbackScene":"s",
    "scenes":[{"id":"s","name":"主","mappings":{"actions":{"ok":{"type":"disabled"}}},"overrides":null}],"rules":[]},
    "g10":{"revision":2,"activeScene":"s","locked":false,"fallbackScene":"s","scenes":[],"rules":[]},
    "g10":{"revision":3,"activeScene":"s","locked":false,"fallbackScene":"s","scenes":[],
    "rules":[{"id":"r","name":"n","enabled":false,"executable":"a.exe","windowClass":"c","scene":"s","x":1}]}},
    "activeModel":"g10","version":2,"extra":true})";
  // decode_text is used alone because the text repeats the g10 key, and from_both expects texts
  // without repeated keys.
  auto store = json::decode_text<ProfileStore>(text);
  ASSERT_TRUE(store.has_value()) << store.error();
  // Of the two g10 entries the later one, revision 3, is kept.
  EXPECT_EQ(store->profiles.at("g10").revision, 3u);
  // Pretty output puts version and activeModel before profiles whatever the input order, and lists
  // g10 before vox3. It drops the null overrides and the unknown members extra and x. The single
  // action under ok expands into all three triggers.
  EXPECT_EQ(pretty(*store), R"({
  "version": 2,
  "activeModel": "g10",
  "profiles": {
    "g10": {
      "revision": 3,
      "activeScene": "s",
      "locked": false,
      "fallbackScene": "s",
      "scenes": [],
      "rules": [
        {
          "id": "r",
          "name": "n",
          "enabled": false,
          "executable": "a.exe",
          "windowClass": "c",
          "scene": "s"
        }
      ]
    },
    "vox3": {
      "revision": 1,
      "activeScene": "s",
      "locked": true,
      "fallbackScene": "s",
      "scenes": [
        {
          "id": "s",
          "name": "主",
          "mappings": {
            "enabled": true,
            "actions": {
              "ok": {
                "single": {
                  "type": "disabled"
                },
                "double": {
                  "type": "disabled"
                },
                "long": {
                  "type": "disabled"
                }
              }
            }
          },
          "vox": {
            "single": "toggle_ai",
            "double": "open_mivora",
            "long": "none"
          }
        }
      ],
      "rules": []
    }
  }
})");
  // A byte-order mark is not skipped.
  EXPECT_FALSE(json::decode_text<ProfileStore>("\xEF\xBB\xBF{}").has_value());
}

TEST(SceneInheritsTest, ExactIdWithOverridesPresent) {
  // Both scenes share the id a. Once the second one gains overrides the result turns true, so the
  // first scene with a matching id does not settle the answer.
  std::vector<Scene> scenes(2);
  scenes[0].id = "a";
  scenes[1].id = "a";
  EXPECT_FALSE(scene_inherits(scenes, "a"));
  scenes[1].overrides.emplace();
  EXPECT_TRUE(scene_inherits(scenes, "a"));
  // The id must match exactly, with no case folding or trimming.
  EXPECT_FALSE(scene_inherits(scenes, "A"));
  EXPECT_FALSE(scene_inherits(scenes, "a "));
}

TEST(ButtonMappingConfigurationFormsTest, ReadFormsAndSortedTree) {
  // formatVersion may follow buttonMappings, and the unknown member note is ignored.
  auto c = from_both<ButtonMappingConfiguration>(R"({"buttonMappings":{},"formatVersion":1,"note":"x"})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->format_version, 1u);
  // The array form is [formatVersion, buttonMappings].
  EXPECT_TRUE(from_both<ButtonMappingConfiguration>(R"([2,{"enabled":false}])").has_value());
  EXPECT_EQ(error_of(json::decode_value<ButtonMappingConfiguration>(*json::parse(R"({"formatVersion":1})"))),
            "missing field `buttonMappings`");
  EXPECT_EQ(error_of(json::decode_value<ButtonMappingConfiguration>(*json::parse(R"([1])"))),
            "invalid length 1, expected struct ButtonMappingConfiguration with 2 elements");
  EXPECT_EQ(error_of(json::decode_value<ButtonMappingConfiguration>(*json::parse(R"("x")"))),
            "invalid type: string \"x\", expected struct ButtonMappingConfiguration");
  // 4294967296 is 2^32, one past the largest u32.
  EXPECT_EQ(error_of(json::decode_value<ButtonMappingConfiguration>(*json::parse(R"({"formatVersion":4294967296,"buttonMappings":{}})"))),
            "invalid value: integer `4294967296`, expected u32");

  ButtonMappingConfiguration config{.format_version = 1, .button_mappings = {}};
  // An empty cell entry still writes all three triggers as disabled.
  config.button_mappings.actions[RemoteButton::volume_up] = ButtonActionsCells{};
  config.button_mappings.actions[RemoteButton::back].single = ShortcutAction{KeyChord{{KeyCode::escape}}};
  // Through the value tree every level is sorted by name: back before volume_up, double before
  // long before single, chord before type, and buttonMappings before formatVersion.
  EXPECT_EQ(tree(config),
            R"({"buttonMappings":{"actions":{"back":{"double":{"type":"disabled"},"long":{"type":"disabled"},)"
            R"("single":{"chord":{"keys":["escape"]},"type":"shortcut"}},"volume_up":{"double":{"type":"disabled"},)"
            R"("long":{"type":"disabled"},"single":{"type":"disabled"}}},"enabled":true},"formatVersion":1})");
}

}  // namespace
}  // namespace quelto::model
