/*
 * Tests the JSON forms of remote-button mappings: exact wire names for buttons, key codes and
 * triggers, key chords, tagged button actions, and the whole mapping set with its per-button
 * action cells. decode_both runs each mapping text through decode_text and through parse followed
 * by decode_value, flags any disagreement, and returns the text result. Written forms are checked
 * in two orders. encode and compact keep declaration and button order, while to_value trees sort
 * every object's keys. Several cases pin exact error text, including the untagged
 * ButtonActionsWire message when an entry fits neither the one-action form nor the three-cell
 * form.
 */
#include <gtest/gtest.h>

#include "quelto-model/tests/record_forms.h"

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/key_code.h"
#include "quelto-model/remote_button.h"

namespace quelto::model {
namespace {

namespace json = base::json;

using testing::compact;

// Decodes a mapping set from text and from the parsed value; both routes must agree.
base::Expected<ButtonMappings, std::string> decode_both(std::string_view text) {
  // The text result is the one returned, so callers see text-route errors, which may carry a line
  // and column.
  auto from_text = json::decode_text<ButtonMappings>(text);
  auto parsed = json::parse(text);
  // Text that does not parse is checked on the text route alone, and no comparison runs.
  if (parsed.has_value()) {
    auto from_value = json::decode_value<ButtonMappings>(*parsed);
    // Only success or failure and the decoded values are compared, not the message text.
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text.has_value() && from_value.has_value()) {
      EXPECT_EQ(*from_text, *from_value) << text;
    }
  }
  return from_text;
}

TEST(ButtonNamesTest, ButtonsAreMatchedExactly) {
  // Every button round-trips through its wire name. This relies on the enum values running from 0
  // to kRemoteButtonCount - 1 without gaps.
  for (std::size_t i = 0; i < kRemoteButtonCount; ++i) {
    const auto b = static_cast<RemoteButton>(i);
    EXPECT_EQ(json::decode_text<RemoteButton>("\"" + std::string(wire_name(b)) + "\"").value(), b);
    EXPECT_EQ(compact(b), "\"" + std::string(wire_name(b)) + "\"");
  }
  EXPECT_EQ(json::decode_text<RemoteButton>(R"("ok")").value(), RemoteButton::ok);
  // ok sits at position 1, matching its second place in the expected-names list below.
  EXPECT_EQ(static_cast<int>(RemoteButton::ok), 1);
  // debug_name gives a camel-case spelling, which differs from the snake-case wire name.
  EXPECT_EQ(debug_name(RemoteButton::volume_mute), "VolumeMute");
  EXPECT_EQ(debug_name(RemoteButton::play_pause), "PlayPause");

  // Names are case-sensitive and not trimmed, and a hyphen is not accepted in place of an
  // underscore.
  for (std::string_view bad : {R"("OK")", R"(" ok")", R"("Ok")", R"("volume-up")"}) {
    auto r = json::decode_text<RemoteButton>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The error lists every button in enum order, so adding or reordering a button changes this
    // message.
    EXPECT_NE(r.error().find("expected one of `back`, `ok`, `tv`, `home`, `right`, `left`, `down`, `up`, `menu`, "
                             "`power`, `volume_mute`, `volume_up`, `volume_down`, `page_up`, `page_down`, "
                             "`delete`, `play_pause`"),
              std::string::npos)
        << r.error();
  }
  // Triggers are also matched case-sensitively, so "Long" is refused.
  auto trigger = json::decode_text<ButtonTrigger>(R"("Long")");
  ASSERT_FALSE(trigger.has_value());
  EXPECT_NE(trigger.error().find("expected one of `single`, `double`, `long`"), std::string::npos);
  // The enumerator is double_ because double is a C++ keyword, but its wire name is double.
  EXPECT_EQ(debug_name(ButtonTrigger::double_), "Double");
}

TEST(ButtonNamesTest, KeyCodesByPosition) {
  // Key codes take their value from their position in kKeyCodeNames, so inserting a name shifts
  // every later code and breaks these pinned values. For example, escape is 14 and f12 is 80, the
  // last of 81 names.
  EXPECT_EQ(kKeyCodeNames.size(), 81u);
  const std::pair<KeyCode, int> positions[] = {{KeyCode::control, 0},      {KeyCode::left_windows, 9},
                                                 {KeyCode::escape, 14},      {KeyCode::volume_mute, 27},
                                                 {KeyCode::volume_down, 28}, {KeyCode::volume_up, 29},
                                                 {KeyCode::a, 33},           {KeyCode::d, 36},
                                                 {KeyCode::digit0, 59},      {KeyCode::f12, 80}};
  for (const auto& [k, pos] : positions) EXPECT_EQ(static_cast<int>(k), pos) << wire_name(k);
  // delete_ carries the keyword underscore too, and the wire name drops it.
  EXPECT_EQ(wire_name(KeyCode::delete_), "delete");
  EXPECT_EQ(json::decode_text<KeyCode>(R"("media_play_pause")").value(), KeyCode::media_play_pause);
  for (std::string_view bad : {R"("Escape")", R"("esc")", R"("ctrl")", R"("escape ")"}) {
    EXPECT_FALSE(json::decode_text<KeyCode>(bad).has_value()) << bad;
  }
  // debug_text joins the keys' debug names with plus signs, in chord order.
  EXPECT_EQ(debug_text(KeyChord{{KeyCode::left_control, KeyCode::left_windows, KeyCode::digit0, KeyCode::f1}}),
            "LeftControl+LeftWindows+Digit0+F1");
  EXPECT_EQ(debug_name(KeyCode::media_play_pause), "MediaPlayPause");
}

TEST(KeyChordJsonTest, FormOnly) {
  // An unknown label key is ignored by the chord decoder, unlike the binding records, which refuse
  // unknown fields.
  EXPECT_EQ(json::decode_text<KeyChord>(R"({"keys":["control","a"],"label":"x"})").value(),
            (KeyChord{{KeyCode::control, KeyCode::a}}));
  // Count and distinctness are checked by the users of a chord.
  EXPECT_EQ(json::decode_text<KeyChord>(R"({"keys":[]})").value(), KeyChord{});
  // Duplicate keys are kept, so two a entries give a size of 2.
  EXPECT_EQ(json::decode_text<KeyChord>(R"({"keys":["a","a"]})").value().keys.size(), 2u);
  // decode_text appends the line and column where decoding stopped.
  EXPECT_EQ(json::decode_text<KeyChord>("{}").error(), "missing field `keys` at line 1 column 2");
  EXPECT_FALSE(json::decode_text<KeyChord>(R"({"keys":"a"})").has_value());
  EXPECT_FALSE(json::decode_text<KeyChord>(R"({"keys":["a"],"keys":["b"]})").has_value());

  // voice-hold-hotkey.json: null is no hotkey.
  EXPECT_EQ(json::decode_text<std::optional<KeyChord>>("null").value(), std::nullopt);
  EXPECT_EQ(compact(KeyChord{{KeyCode::right_alt, KeyCode::space}}), R"({"keys":["right_alt","space"]})");
}

TEST(ButtonActionJsonTest, WrittenWithTheTagFirst) {
  // Each action is written compactly with type first, then the variant's members. Each case is
  // also checked to round-trip and to match action_type_name.
  const std::pair<ButtonAction, std::string_view> cases[] = {
      {DisabledAction{}, R"({"type":"disabled"})"},
      {ShortcutAction{KeyChord{{KeyCode::control, KeyCode::c}}}, R"({"type":"shortcut","chord":{"keys":["control","c"]}})"},
      {OpenAppAction{"mivora:ai-focus"}, R"({"type":"open_app","target":"mivora:ai-focus"})"},
      {ScrollAction{ScrollDirection::down, 3}, R"({"type":"scroll","direction":"down","steps":3})"},
      {MouseClickAction{MouseClickKind::double_left}, R"({"type":"mouse_click","kind":"double_left"})"},
      {MouseMoveAction{MoveDirection::left, 2000}, R"({"type":"mouse_move","direction":"left","distance":2000})"},
  };
  for (const auto& [action, text] : cases) {
    EXPECT_EQ(compact(action), text);
    EXPECT_EQ(json::decode_text<ButtonAction>(text).value(), action) << text;
    // action_type_name must return the same tag string that the writer puts under type.
    EXPECT_EQ(action_type_name(action), *json::parse(text)->get("type")->as_string());
  }
  // The tag may stand last.
  EXPECT_EQ(json::decode_text<ButtonAction>(R"({"direction":"up","steps":1,"type":"scroll"})").value(),
            ButtonAction(ScrollAction{ScrollDirection::up, 1}));
  // Value trees sort the keys: the variant's members before "type".
  EXPECT_EQ(json::to_compact(json::to_value(ButtonAction(ScrollAction{ScrollDirection::up, 1}))).value(),
            R"({"direction":"up","steps":1,"type":"scroll"})");

  // 65536 is one past the largest u16, so distance is held as u16. The unknown-variant message
  // lists every tag in variant order.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"steps":1})", "missing field `type`"},
      {R"({"type":"scroll","type":"scroll"})", "duplicate field `type`"},
      {R"({"type":"swipe"})",
       "unknown variant `swipe`, expected one of `disabled`, `shortcut`, `open_app`, `scroll`, `mouse_click`, "
       "`mouse_move`"},
      {R"({"type":"mouse_move","direction":"up","distance":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"open_app"})", "missing field `target`"},
  };
  for (const auto& [text, message] : errors) {
    auto r = json::decode_text<ButtonAction>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
}

TEST(ButtonMappingsJsonTest, EmptySetAndNullActions) {
  // All three inputs decode to the default set. The written form leaves out applications when it
  // is empty, as the compact output shows.
  for (std::string_view text : {"{}", R"({"actions":null})", R"({"enabled":true,"actions":{},"applications":[]})"}) {
    auto m = decode_both(text);
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error();
    EXPECT_EQ(*m, ButtonMappings{}) << text;
    EXPECT_EQ(compact(*m), R"({"enabled":true,"actions":{}})");
  }
  // Null is refused for enabled and applications but accepted for actions. An array for actions is
  // refused, while unknown top-level keys are ignored.
  EXPECT_FALSE(decode_both(R"({"enabled":null})").has_value());
  EXPECT_FALSE(decode_both(R"({"applications":null})").has_value());
  EXPECT_FALSE(decode_both(R"({"actions":[]})").has_value());
  EXPECT_TRUE(decode_both(R"({"unknown":[1,2]})").has_value());
  EXPECT_NE(json::decode_text<ButtonMappings>(R"({"enabled":true,"enabled":false})").error().find("duplicate field `enabled`"),
            std::string::npos);
}

TEST(ButtonMappingsJsonTest, ActionsWireForms) {
  struct Case {
    std::string_view entry;        // the value under "ok"
    std::optional<ButtonActionsCells> cells;  // none: the whole set fails
  };
  const ButtonAction shortcut = ShortcutAction{KeyChord{{KeyCode::enter}}};
  // An entry decodes either as one action that fills only the single cell, or as an object holding
  // all three of single, double and long, where extra keys are ignored. In the mixed case the
  // stray single key is dropped and every cell stays disabled.
  const Case cases[] = {
      // One action stands for single; double and long are disabled.
      {R"({"type":"shortcut","chord":{"keys":["enter"]}})", ButtonActionsCells{shortcut, DisabledAction{}, DisabledAction{}}},
      {R"({"type":"disabled"})", ButtonActionsCells{}},
      {R"({"single":{"type":"shortcut","chord":{"keys":["enter"]}},"double":{"type":"disabled"},)"
       R"("long":{"type":"open_app","target":"C:\\a.exe"},"extra":1})",
       ButtonActionsCells{shortcut, DisabledAction{}, OpenAppAction{"C:\\a.exe"}}},
      // With "type" and a missing cell it is read as one action.
      {R"({"type":"disabled","single":{"type":"scroll"}})", ButtonActionsCells{}},
      // Neither form.
      {R"({"single":{"type":"disabled"},"double":{"type":"disabled"}})", std::nullopt},
      {R"("disabled")", std::nullopt},
      {R"({"type":"scroll","direction":"sideways","steps":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"actions":{"ok":)" + std::string(c.entry) + "}}";
    auto m = decode_both(text);
    if (!c.cells) {
      ASSERT_FALSE(m.has_value()) << text;
      // rfind from position 0 checks that the message starts with this text.
      EXPECT_EQ(m.error().rfind("data did not match any variant of untagged enum ButtonActionsWire at line 1", 0), 0u)
          << m.error();
      continue;
    }
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error();
    ASSERT_EQ(m->actions.size(), 1u);
    EXPECT_EQ(m->actions.at(RemoteButton::ok), *c.cells) << text;
  }

  // The hyphenated button key fails as an unknown variant before any action is read.
  auto hyphen = decode_both(R"({"actions":{"volume-up":{"type":"disabled"}}})");
  ASSERT_FALSE(hyphen.has_value());
  EXPECT_EQ(hyphen.error().rfind("unknown variant `volume-up`", 0), 0u) << hyphen.error();
  // A repeated button replaces the earlier entry, also in text.
  auto repeated = json::decode_text<ButtonMappings>(
      R"({"actions":{"ok":{"type":"disabled"},"ok":{"type":"open_app","target":"x"}}})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error();
  // The later duplicate wins, so single holds the open_app action.
  EXPECT_EQ(repeated->actions.at(RemoteButton::ok).single, ButtonAction(OpenAppAction{"x"}));
}

// A set with enabled off, two buttons inserted out of enum order, and an application whose name is
// not ASCII and whose path has backslashes. It checks ordering and escaping in the written forms.
ButtonMappings sample_set() {
  ButtonMappings m;
  m.enabled = false;
  m.actions[RemoteButton::play_pause] = ButtonActionsCells{};
  m.actions[RemoteButton::back] =
      ButtonActionsCells{ScrollAction{ScrollDirection::up, 2}, MouseClickAction{MouseClickKind::right}, DisabledAction{}};
  m.applications = {{.name = "记事本", .path = "C:\\Windows\\notepad.exe"}};
  return m;
}

TEST(ButtonMappingsJsonTest, WrittenInDeclarationAndButtonOrder) {
  const ButtonMappings m = sample_set();
  // Buttons follow enum order, so back comes before play_pause although play_pause was inserted
  // first. The non-ASCII name is written unescaped, and each backslash in the path is doubled.
  EXPECT_EQ(compact(m),
            R"({"enabled":false,"actions":{"back":{"single":{"type":"scroll","direction":"up","steps":2},)"
            R"("double":{"type":"mouse_click","kind":"right"},"long":{"type":"disabled"}},)"
            R"("play_pause":{"single":{"type":"disabled"},"double":{"type":"disabled"},"long":{"type":"disabled"}}},)"
            R"("applications":[{"name":"记事本","path":"C:\\Windows\\notepad.exe"}]})");
  EXPECT_EQ(decode_both(compact(m)).value(), m);

  // The pretty form must decode to the same set and keep the same key and button order, checked by
  // the find comparisons.
  auto pretty = json::encode(m, json::Style::pretty);
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(json::decode_text<ButtonMappings>(*pretty).value(), m);
  EXPECT_LT(pretty->find("\"enabled\""), pretty->find("\"actions\""));
  EXPECT_LT(pretty->find("\"back\""), pretty->find("\"play_pause\""));
}

TEST(ButtonMappingsJsonTest, ValueTreeSortsEveryObject) {
  ButtonMappings m = sample_set();
  // delete is added to show it sorting by name between back and play_pause. Every nested object,
  // down to each action, has its keys sorted.
  m.actions[RemoteButton::delete_] = ButtonActionsCells{};
  EXPECT_EQ(json::to_compact(json::to_value(m)).value(),
            R"({"actions":{"back":{"double":{"kind":"right","type":"mouse_click"},"long":{"type":"disabled"},)"
            R"("single":{"direction":"up","steps":2,"type":"scroll"}},)"
            R"("delete":{"double":{"type":"disabled"},"long":{"type":"disabled"},"single":{"type":"disabled"}},)"
            R"("play_pause":{"double":{"type":"disabled"},"long":{"type":"disabled"},"single":{"type":"disabled"}}},)"
            R"("applications":[{"name":"记事本","path":"C:\\Windows\\notepad.exe"}],"enabled":false})");
  // The empty default set also leaves out applications in the tree form.
  EXPECT_EQ(json::to_compact(json::to_value(ButtonMappings{})).value(), R"({"actions":{},"enabled":true})");
}

TEST(ButtonEventJsonTest, EdgeAndGesturePayloads) {
  // The event payload uses camel-case isPressed, unlike the snake-case keys elsewhere.
  EXPECT_EQ(compact(ButtonEvent{RemoteButton::ok, false}), R"({"button":"ok","isPressed":false})");
  EXPECT_EQ(compact(FiredGesture{RemoteButton::volume_down, ButtonTrigger::long_}),
            R"({"button":"volume_down","trigger":"long"})");
}

TEST(CellsTest, CellByTrigger) {
  // Cells are ordered single, double, long.
  ButtonActionsCells cells{DisabledAction{}, OpenAppAction{"a"}, OpenAppAction{"b"}};
  EXPECT_EQ(cell(cells, ButtonTrigger::double_), ButtonAction(OpenAppAction{"a"}));
  EXPECT_EQ(cell(cells, ButtonTrigger::long_), ButtonAction(OpenAppAction{"b"}));
  // cell returns a reference, so assigning through it replaces the stored action.
  cell(cells, ButtonTrigger::single) = ScrollAction{};
  // Index 3 is ScrollAction's place in the variant, matching scroll as the fourth tag in the
  // unknown-variant list.
  EXPECT_EQ(cells.single.index(), 3u);
}

}  // namespace
}  // namespace quelto::model
