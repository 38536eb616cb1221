/*
 * Tests for choosing, inheriting and editing a profile's scenes. Each test builds a profile from
 * the shared fixtures, runs one free function on it, and checks the profile it leaves or the
 * result it returns. In these profiles a scene with an engaged `overrides` set is an application
 * scheme: it inherits every cell of the global scene except the button and trigger pairs listed
 * there. Rules map an executable and an optional window class to a scene. `ensure_app_scheme`
 * creates such a scheme and its rule for a program.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/profiles/scene_resolution.h"
#include "app/profiles/tests/profile_fixtures.h"

namespace quelto::app::profiles {
namespace {

using fixtures::rule;
using fixtures::scene;
using fixtures::single_key;
using model::ButtonTrigger;
using model::KeyCode;
using model::RemoteButton;

TEST(SceneForForegroundTest, RuleChoice) {
  model::Profile p = fixtures::simple_profile();
  p.scenes.push_back(scene("whole", "整个程序"));
  p.scenes.push_back(scene("cls", "窗口类"));
  p.scenes.push_back(scene("second", "第二"));
  // Rule "a" matches code.exe despite its upper-case spelling, so executable matching ignores
  // case; rule "b" is the only one that also names a window class.
  p.rules = {rule("a", "Code.EXE", "", "whole"), rule("b", "code.exe", "Chrome_Widget", "cls"),
             rule("c", "code.exe", "", "second")};
  auto pick = [&](std::string_view exe, std::string_view cls) {
    auto s = scene_for_foreground(p, exe, cls);
    return s ? std::string(*s) : std::string("none");
  };
  EXPECT_EQ(pick("code.exe", "Chrome_Widget"), "cls");  // a class rule wins wherever it stands
  // The class comparison keeps case: "chrome_widget" misses rule "b" and falls back to the first
  // whole-program rule, "a".
  EXPECT_EQ(pick("code.exe", "chrome_widget"), "whole");
  EXPECT_EQ(pick("code.exe", ""), "whole");  // the first whole-program rule
  // No rule names notepad.exe, so the expected answer is the fixture's scene "g".
  EXPECT_EQ(pick("notepad.exe", "Edit"), "g");
  p.rules[0].enabled = false;
  EXPECT_EQ(pick("code.exe", "x"), "second");
  p.locked = true;
  // A locked profile yields no scene even though rule "c" still matches.
  EXPECT_EQ(pick("code.exe", "x"), "none");
  p.locked = false;
  for (auto& r : p.rules) r.enabled = false;
  // With every rule disabled the expected result is "none", not the "g" that an unmatched program
  // gets above.
  EXPECT_EQ(pick("code.exe", "x"), "none");
}

// A global scheme binding ok (three cells) and up, and an application scheme.
model::Profile profile_with_scheme() {
  model::Profile p = fixtures::simple_profile();
  auto& g = p.scenes[0].mappings.actions;
  g[RemoteButton::ok].double_ = model::ShortcutAction{model::KeyChord{{KeyCode::enter}}};
  g[RemoteButton::ok].long_ = model::ShortcutAction{model::KeyChord{{KeyCode::space}}};
  g[RemoteButton::up] = single_key(KeyCode::up);
  p.scenes.push_back(scene("app", "应用"));
  // An engaged but empty override set makes "app" a scheme that, so far, takes every cell from the
  // global scene.
  p.scenes[1].overrides.emplace();
  return p;
}

TEST(ResolveInheritedScenesTest, SchemeTakesTheGlobalCellsExceptItsOwn) {
  model::Profile p = profile_with_scheme();
  model::Scene& app = p.scenes[1];
  app.mappings.actions[RemoteButton::ok] = single_key(KeyCode::f1);
  app.mappings.actions[RemoteButton::ok].long_ = model::ShortcutAction{model::KeyChord{{KeyCode::f2}}};
  // The scheme's own entries count only where an override names them: ok.single (f1) and the whole
  // menu entry are expected to be replaced or dropped.
  app.mappings.actions[RemoteButton::menu] = single_key(KeyCode::f3);  // not overridden: goes
  (*app.overrides)[RemoteButton::ok] = {ButtonTrigger::long_};
  (*app.overrides)[RemoteButton::down] = {ButtonTrigger::double_};  // no own entry: disabled
  app.mappings.applications = {{.name = "a", .path = "C:\\a.exe"}};
  resolve_inherited_scenes(p);
  const auto& got = p.scenes[1].mappings;
  const auto& global = p.scenes[0].mappings.actions;
  // Only `long_` is overridden for ok, so single and double come from the global scene while long
  // keeps the scheme's f2.
  EXPECT_EQ(got.actions.at(RemoteButton::ok).single, global.at(RemoteButton::ok).single);
  EXPECT_EQ(got.actions.at(RemoteButton::ok).double_, global.at(RemoteButton::ok).double_);
  EXPECT_EQ(got.actions.at(RemoteButton::ok).long_, model::ButtonAction(model::ShortcutAction{model::KeyChord{{KeyCode::f2}}}));
  EXPECT_EQ(got.actions.at(RemoteButton::up), global.at(RemoteButton::up));
  // down is overridden but has no entry in the scheme, so the whole button resolves to empty
  // cells.
  EXPECT_EQ(got.actions.at(RemoteButton::down), model::ButtonActionsCells{});
  EXPECT_FALSE(got.actions.contains(RemoteButton::menu));
  EXPECT_EQ(got.applications.size(), 1u);  // applications stay the scheme's own
}

TEST(SetActiveSceneMappingsTest, SchemeRecordsEveryChangedCellAndKeepsIt) {
  model::Profile p = profile_with_scheme();
  p.active_scene = "app";
  resolve_inherited_scenes(p);
  model::ButtonMappings edited = p.scenes[1].mappings;
  edited.actions[RemoteButton::ok].single = model::ShortcutAction{model::KeyChord{{KeyCode::f5}}};
  // Erasing up is recorded as an override of its single cell only, the one cell the global scene
  // binds for up.
  edited.actions.erase(RemoteButton::up);
  ASSERT_TRUE(set_active_scene_mappings(p, edited));
  EXPECT_EQ(*p.scenes[1].overrides,
            (model::SceneOverrides{{RemoteButton::ok, {ButtonTrigger::single}}, {RemoteButton::up, {ButtonTrigger::single}}}));
  // Setting the cell back to the global action keeps it overridden.
  edited.actions[RemoteButton::ok].single = p.scenes[0].mappings.actions.at(RemoteButton::ok).single;
  ASSERT_TRUE(set_active_scene_mappings(p, edited));
  EXPECT_TRUE(p.scenes[1].overrides->at(RemoteButton::ok).contains(ButtonTrigger::single));

  p.active_scene = "gone";
  auto missing = set_active_scene_mappings(p, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "当前场景不存在");
}

TEST(NormalizeProfileTest, EnabledFollowsTheSwitchOrTheEdit) {
  model::Profile stored = profile_with_scheme();
  for (auto& s : stored.scenes) s.mappings.enabled = false;
  stored.scenes[0].mappings.applications = {{.name = "记事本", .path = "C:\\n.exe"}};
  stored.scenes[1].mappings.enabled = true;
  // A switch from a disabled scene to an enabled one keeps "off" everywhere and takes the
  // picked applications along.
  model::Profile next = stored;
  next.active_scene = "app";
  ASSERT_TRUE(normalize_profile(next, stored));
  for (const auto& s : next.scenes) EXPECT_FALSE(s.mappings.enabled) << s.id;
  EXPECT_EQ(next.scenes[1].mappings.applications, stored.scenes[0].mappings.applications);
  // "app" has no overrides, so after normalising its actions equal the global scene's.
  EXPECT_EQ(next.scenes[1].mappings.actions, stored.scenes[0].mappings.actions);  // inheritance resolved

  // An edit of the current scene's switch spreads to every scene.
  model::Profile edit = stored;
  // Editing the switch of the current scene (still "g") spreads the new value to every scene.
  edit.scenes[0].mappings.enabled = true;
  ASSERT_TRUE(normalize_profile(edit, stored));
  for (const auto& s : edit.scenes) EXPECT_TRUE(s.mappings.enabled) << s.id;

  model::Profile invalid = stored;
  // A shortcut with no keys is refused, and normalising returns its error text.
  invalid.scenes[1].mappings.actions[RemoteButton::ok].single = model::ShortcutAction{};
  auto refused = normalize_profile(invalid, stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a shortcut must contain at least one key");
}

TEST(SetSceneActionTest, SchemeCellBecomesItsOwn) {
  model::Profile p = profile_with_scheme();
  ASSERT_TRUE(set_scene_action(p, "app", RemoteButton::menu, ButtonTrigger::long_, single_key(KeyCode::f4).single));
  EXPECT_EQ(p.scenes[1].mappings.actions.at(RemoteButton::menu).long_,
            model::ButtonAction(model::ShortcutAction{model::KeyChord{{KeyCode::f4}}}));
  EXPECT_EQ(p.scenes[1].overrides->at(RemoteButton::menu), std::set<ButtonTrigger>{ButtonTrigger::long_});
  ASSERT_TRUE(set_scene_action(p, "g", RemoteButton::menu, ButtonTrigger::single, model::DisabledAction{}));
  // Setting a cell on the global scene leaves its `overrides` empty (no value), so it stays the
  // global scene and not a scheme.
  EXPECT_FALSE(p.scenes[0].overrides.has_value());
  auto missing = set_scene_action(p, "x", RemoteButton::ok, ButtonTrigger::single, model::DisabledAction{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "按键场景不存在");
}

TEST(EnsureAppSchemeTest, NamesIdsAndRules) {
  model::Profile p = fixtures::simple_profile();
  p.revision = 7;
  p.locked = true;
  // The profile is at revision 7 and locked, and an empty display name makes the scheme's name
  // come from the executable.
  auto first = ensure_app_scheme(p, "Code.exe", "");
  ASSERT_TRUE(first.has_value()) << first.error();
  // The id is built from the revision (7), and true marks a scheme that was newly created.
  EXPECT_EQ(*first, std::pair(std::string("voice-app-7"), true));
  EXPECT_EQ(p.scenes.back().name, "Code");
  EXPECT_TRUE(p.scenes.back().overrides.has_value() && p.scenes.back().overrides->empty());
  EXPECT_FALSE(p.locked);  // no rule was enabled before
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0], (model::Rule{.id = "voice-app-7", .name = "Code", .enabled = true, .executable = "Code.exe",
                                     .window_class = "", .scene = "voice-app-7"}));
  // The same program again: its scheme, nothing changes.
  EXPECT_EQ(ensure_app_scheme(p, "code.exe", "x").value(), std::pair(std::string("voice-app-7"), false));
  // Another program whose name is taken, on the same revision.
  EXPECT_EQ(ensure_app_scheme(p, "other.exe", " Code ").value(), std::pair(std::string("voice-app-7_"), true));
  EXPECT_EQ(p.scenes.back().name, "Code (2)");
  EXPECT_EQ(p.rules.size(), 2u);
  // A long display name is cut to 32 characters; trailing ".exe"s go from a program name.
  ensure_app_scheme(p, "x.exe", std::string(40, 'n')).value();
  EXPECT_EQ(p.scenes.back().name, std::string(32, 'n'));
  // Both trailing ".exe" suffixes are removed, leaving "tool".
  ensure_app_scheme(p, "tool.exe.exe", "").value();
  EXPECT_EQ(p.scenes.back().name, "tool");
}

TEST(EnsureAppSchemeTest, RuleOnTheGlobalSchemeIsRepointed) {
  model::Profile p = fixtures::simple_profile();
  p.rules = {rule("r", "word.exe", "", "g")};
  auto made = ensure_app_scheme(p, "WORD.EXE", "Word");
  ASSERT_TRUE(made.has_value()) << made.error();
  // The rule for word.exe pointed at the global scene "g", so a new scheme is made and that same
  // rule is repointed instead of a second rule being added.
  EXPECT_TRUE(made->second);
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].scene, made->first);
  // The rule takes the display name but keeps its own lower-case executable.
  EXPECT_EQ(p.rules[0].name, "Word");
  EXPECT_EQ(p.rules[0].executable, "word.exe");

  // Two rules share a scene that no longer exists: there is no base to copy.
  p.rules = {rule("r", "word.exe", "", "missing"), rule("s", "other.exe", "", "missing")};
  // The matching rule's scene "missing" does not exist, so there is no scene to copy the new
  // scheme from.
  auto missing = ensure_app_scheme(p, "word.exe", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "应用方案不存在");
}

}  // namespace
}  // namespace quelto::app::profiles
