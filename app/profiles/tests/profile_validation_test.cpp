/*
 * Table-driven checks of validate_profile. Each case changes a fresh simple_profile and expects
 * either "ok" or one exact error text. Cases that hold two faults at once show which check runs
 * first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/profiles/profile_validation.h"
#include "app/profiles/tests/profile_fixtures.h"

namespace quelto::app::profiles {
namespace {

using fixtures::rule;
using fixtures::scene;

// Each "场" is three bytes in UTF-8, so chinese(40) is 120 bytes; the name limit below counts
// characters, not bytes.
std::string chinese(std::size_t chars) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += "场";
  return s;
}

struct ValidationCase {
  std::string name;
  std::function<void(model::Profile&)> change;
  std::string expected;  // "ok" when the profile passes
};

TEST(ProfileValidationTest, RulesAndTextsInOrder) {
  const std::string count = "场景或规则数量无效";
  const std::string scene_text = "场景名称或编号重复、为空或过长";
  const std::string missing = "当前或恢复场景不存在";
  const std::string rule_text = "自动规则无效；请填写准确的程序文件名和已有场景";
  const std::string ppt = "PowerPoint 放映规则必须限定 screenClass；全应用方案请从应用列表添加";
  auto add_scenes = [](model::Profile& p, int n) {
    // Ids s0… and names n0… never clash with the global scene's "g" or its name.
    for (int i = 0; i < n; ++i) p.scenes.push_back(scene("s" + std::to_string(i), "n" + std::to_string(i)));
  };
  auto add_rules = [](model::Profile& p, int n) {
    // All added rules share a.exe and point at "g", so a repeated executable is not itself
    // refused.
    for (int i = 0; i < n; ++i) p.rules.push_back(rule("r" + std::to_string(i), "a.exe", "", "g"));
  };
  auto app_scheme = [](model::Profile& p) {
    // A scene with an overrides map, which the cases below treat as an app scheme inheriting from
    // the global scene.
    p.scenes.push_back(scene("app", "应用"));
    p.scenes.back().overrides.emplace();
  };
  const ValidationCase cases[] = {
      {"simple", [](model::Profile&) {}, "ok"},
      {"30 scenes and 30 rules", [&](model::Profile& p) { add_scenes(p, 29); add_rules(p, 30); }, "ok"},
      {"31 scenes", [&](model::Profile& p) { add_scenes(p, 30); }, count},
      {"31 rules", [&](model::Profile& p) { add_rules(p, 31); }, count},
      {"no scene", [](model::Profile& p) { p.scenes.clear(); }, count},
      {"count before names", [&](model::Profile& p) { p.scenes[0].name = ""; add_rules(p, 31); }, count},
      {"id of 100 bytes", [](model::Profile& p) { p.scenes.push_back(scene(std::string(100, 'i'), "x")); }, "ok"},
      {"id of 101 bytes", [](model::Profile& p) { p.scenes.push_back(scene(std::string(101, 'i'), "x")); }, scene_text},
      {"empty id", [](model::Profile& p) { p.scenes.push_back(scene("", "x")); }, scene_text},
      {"repeated id", [](model::Profile& p) { p.scenes.push_back(scene("g", "x")); }, scene_text},
      {"40 chinese characters", [](model::Profile& p) { p.scenes[0].name = chinese(40); }, "ok"},
      {"41 chinese characters", [](model::Profile& p) { p.scenes[0].name = chinese(41); }, scene_text},
      {"40 characters and blanks", [](model::Profile& p) { p.scenes[0].name = " " + chinese(40) + " "; }, scene_text},
      {"blank name", [](model::Profile& p) { p.scenes[0].name = " \u3000 "; }, scene_text},
      {"names equal once trimmed", [](model::Profile& p) { p.scenes.push_back(scene("b", " 全局 ")); }, scene_text},
      {"names differing in case", [](model::Profile& p) {
         p.scenes[0].name = "Work";
         p.scenes.push_back(scene("b", "work"));
       }, "ok"},
      {"bad vox preset", [](model::Profile& p) { p.scenes[0].vox.long_ = "explode"; }, "VOX3 B 键预设无效"},
      {"empty chord", [](model::Profile& p) {
         p.scenes[0].mappings.actions[model::RemoteButton::ok].single = model::ShortcutAction{};
       }, "a shortcut must contain at least one key"},
      {"scenes one at a time", [](model::Profile& p) {
         p.scenes[0].mappings.actions[model::RemoteButton::ok].single =
             model::ShortcutAction{model::KeyChord{{model::KeyCode::a, model::KeyCode::b, model::KeyCode::a}}};
         p.scenes.push_back(scene("b", ""));
       }, "a shortcut contains duplicate key A"},
      {"scroll steps 0", [](model::Profile& p) {
         p.scenes[0].mappings.actions[model::RemoteButton::up].single = model::ScrollAction{model::ScrollDirection::up, 0};
       }, "SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100"},
      {"active missing", [](model::Profile& p) { p.active_scene = "x"; }, missing},
      {"fallback missing", [](model::Profile& p) { p.fallback_scene = "x"; }, missing},
      {"fallback inherits", [](model::Profile& p) { p.scenes[0].overrides.emplace(); }, "全局方案不能继承自身"},
      {"disabled rule with empty executable", [](model::Profile& p) {
         p.rules.push_back(rule("r", "", "", "g"));
         p.rules.back().enabled = false;
       }, rule_text},
      {"rule ids repeat", [](model::Profile& p) { p.rules = {rule("r", "a.exe", "", "g"), rule("r", "b.exe", "", "g")}; },
       rule_text},
      {"rule names repeat", [](model::Profile& p) {
         p.rules = {rule("r1", "a.exe", "", "g"), rule("r2", "b.exe", "", "g")};
         p.rules[1].name = p.rules[0].name;
       }, "ok"},
      {"rule scene missing", [](model::Profile& p) { p.rules = {rule("r", "a.exe", "", "x")}; }, rule_text},
      {"executable of 128 bytes", [](model::Profile& p) { p.rules = {rule("r", std::string(128, 'e'), "", "g")}; }, "ok"},
      {"executable of 129 bytes", [](model::Profile& p) { p.rules = {rule("r", std::string(129, 'e'), "", "g")}; },
       rule_text},
      {"executable with slash", [](model::Profile& p) { p.rules = {rule("r", "bin/a.exe", "", "g")}; }, rule_text},
      {"executable with backslash", [](model::Profile& p) { p.rules = {rule("r", "bin\\a.exe", "", "g")}; }, rule_text},
      {"executable with asterisk", [](model::Profile& p) { p.rules = {rule("r", "*.exe", "", "g")}; }, rule_text},
      {"window class of 129 bytes", [](model::Profile& p) { p.rules = {rule("r", "a.exe", std::string(129, 'c'), "g")}; },
       rule_text},
      {"rule name blank", [](model::Profile& p) {
         p.rules = {rule("r", "a.exe", "", "g")};
         p.rules[0].name = "  ";
       }, rule_text},
      {"powerpoint slide show", [](model::Profile& p) { p.rules = {rule("r", "POWERPNT.EXE", "screenClass", "g")}; }, "ok"},
      {"powerpoint class case", [](model::Profile& p) { p.rules = {rule("r", "POWERPNT.EXE", "screenclass", "g")}; }, ppt},
      {"powerpoint whole app on global", [](model::Profile& p) { p.rules = {rule("r", "powerpnt.exe", "", "g")}; }, ppt},
      {"powerpoint whole app on scheme", [&](model::Profile& p) {
         app_scheme(p);
         p.rules = {rule("r", "powerpnt.exe", "", "app")};
       }, "ok"},
  };
  for (const auto& c : cases) {
    model::Profile p = fixtures::simple_profile();
    c.change(p);
    auto r = validate_profile(p);
    // The result is collapsed into "ok" or its error text, to compare with the expectation.
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quelto::app::profiles
