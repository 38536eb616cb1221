// Start-up with a saved profile document: the mapping set in force and the active model's
// scene come from remote-profiles-v2.json.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Builds one scene whose mappings are enabled and whose actions are keyed by button name; an empty
// object gives a scene with no actions.
Json scene(std::string id, std::string name, Json actions) {
  return Json{{"id", id}, {"name", name}, {"mappings", {{"enabled", true}, {"actions", actions}}}};
}

// Every profile here has revision 3, is locked, falls back to the "original" scene and has no
// rules; `active` must name one of `scenes` by id.
Json profile(std::string active, Json scenes) {
  return Json{{"revision", 3},        {"activeScene", active}, {"locked", true},
              {"fallbackScene", "original"}, {"scenes", scenes},     {"rules", Json::array()}};
}

TEST(Profiles, StartUpInstallsTheSavedRc001Scene) {
  Session session;
  // One button's cells by press kind: a single press sends F5, a double press does nothing, a long
  // press scrolls down 3 steps.
  const Json f5 = {{"single", {{"type", "shortcut"}, {"chord", {{"keys", {"f5"}}}}}},
                   {"double", {{"type", "disabled"}}},
                   {"long", {{"type", "scroll"}, {"direction", "down"}, {"steps", 3}}}};
  const Json work_actions = {{"ok", f5}, {"menu", {{"type", "open_app"}, {"target", "netease_music"}}}};
  // The three other models share this plain profile; only rc001's profile is in force, since
  // activeModel names it.
  const Json plain = profile("original", Json::array({scene("original", "我的原方案", Json::object())}));
  Json doc = {{"version", 2},
              {"activeModel", "rc001"},
              {"profiles",
               {{"rc001", profile("work", Json::array({scene("original", "我的原方案", Json::object()),
                                                       scene("work", "工作", work_actions)}))},
                {"rc003", plain},
                {"g10", plain},
                {"vox3", plain}}}};
  fs::create_directories(session.config_dir());
  std::ofstream(session.config_dir() / "remote-profiles-v2.json") << doc.dump(2);
  const std::string before = read_text(session.config_dir() / "remote-profiles-v2.json");

  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The counts follow from the "work" scene: 2 buttons give 6 cells; ok's F5 shortcut, ok's scroll
  // and menu's open_app fill 3, leaving 3 disabled.
  EXPECT_TRUE(app.wait_for_message(
      "shortcut_settings feature=button_mapping action=load phase=completed terminal_result=passed enabled=true "
      "button_count=2 shortcut_count=1 open_app_count=1 scroll_count=1 mouse_count=0 disabled_cell_count=3"))
      << app.stderr_text();
  // stderr must not contain "not available" anywhere in the run.
  EXPECT_EQ(app.stderr_text().find("not available"), std::string::npos) << app.stderr_text();

  // The Xiaomi engine of the active model holds the "work" scene's set.
  const HttpReply installed = app.invoke("get_button_mappings");
  ASSERT_EQ(installed.status, 200) << installed.body;
  // The installed set is rc001's "work" scene, not its "original" scene, which has no actions.
  EXPECT_EQ(installed.json()["actions"]["ok"]["single"]["chord"]["keys"], Json::array({"f5"})) << installed.body;
  EXPECT_EQ(installed.json()["actions"]["menu"]["single"]["target"], "netease_music") << installed.body;

  // Loading never rewrites a document it can read, and no legacy file is made.
  EXPECT_EQ(read_text(session.config_dir() / "remote-profiles-v2.json"), before);
  // The legacy file is absent after loading a saved document, while a first start does create it.
  EXPECT_FALSE(fs::exists(session.config_dir() / "button-mappings.json"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(Profiles, FirstStartCreatesTheDocumentFromTheBuiltInSet) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // With no saved document the built-in set loads: 9 buttons, 18 shortcuts, one open_app and 8
  // disabled cells.
  EXPECT_TRUE(app.wait_for_message(
      "shortcut_settings feature=button_mapping action=load phase=completed terminal_result=passed enabled=true "
      "button_count=9 shortcut_count=18 open_app_count=1 scroll_count=0 mouse_count=0 disabled_cell_count=8"));
  const Json doc = Json::parse(read_text(session.config_dir() / "remote-profiles-v2.json"));
  // The built-in document makes rc003 the active model, though it also carries an rc001 profile.
  EXPECT_EQ(doc["activeModel"], "rc003");
  EXPECT_EQ(doc["profiles"]["rc001"]["scenes"][0]["name"], "我的原方案");
  EXPECT_TRUE(fs::exists(session.config_dir() / "button-mappings.json"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
