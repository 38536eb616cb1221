// The profile commands and the scene watcher through the real binary: a model's profile as
// the front end reads it (keys in record order, empty and absent members left out), saves
// with their revisions and refusals, the scene following the foreground application with
// its log line, event, status file and tray tooltip, and the mapping configuration's
// export and import through the file dialog.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Builds the three trigger cells of one button: single sends a one-key shortcut, double and long
// are disabled; it is also used for the "menu" button during import.
Json scene_ok_cells(const char* key) {
  return {{"single", {{"type", "shortcut"}, {"chord", {{"keys", {key}}}}}},
          {"double", {{"type", "disabled"}}},
          {"long", {{"type", "disabled"}}}};
}

// rc001: the global scheme "g" (ok = f5) and the scheme "w" 工作 (ok = f6) that a rule
// gives code.exe; unlocked unless `locked`. The other models hold the same profile.
void save_scene_rule_document(const Session& session, const char* active_model) {
  // The rule matches on executable "Code.exe" with an empty windowClass; the watcher test sets a
  // full path and a class, and it still switches, so the empty class matched.
  const Json profile = {
      {"revision", 3},
      {"activeScene", "g"},
      {"locked", false},
      {"fallbackScene", "g"},
      {"scenes",
       {{{"id", "g"}, {"name", "全局"}, {"mappings", {{"enabled", true}, {"actions", {{"ok", scene_ok_cells("f5")}}}}}},
        {{"id", "w"},
         {"name", "工作"},
         {"mappings", {{"enabled", true}, {"actions", {{"ok", scene_ok_cells("f6")}}}}},
         {"overrides", {{"ok", {"single"}}}}}}},
      {"rules",
       {{{"id", "r1"},
         {"name", "VS Code"},
         {"enabled", true},
         {"executable", "Code.exe"},
         {"windowClass", ""},
         {"scene", "w"}}}},
  };
  save_profile_document(session, active_model, profile);
}

// Refusals carry a JSON string; any other reply returns the raw body, so a failed comparison shows
// what came back.
std::string scene_reply_error(const HttpReply& reply) {
  const Json j = reply.json();
  return j.is_string() ? j.get<std::string>() : reply.body;
}

TEST(SceneService, RemoteProfileReadsInRecordOrderAndSavesWithRevisions) {
  Session session;
  // The document is saved with rc003 active while rc001 is read, so the reply's activeModel is
  // "rc003".
  save_scene_rule_document(session, "rc003");
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  const HttpReply got = app.invoke("get_remote_profile", {{"model", "rc001"}});
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string cells5 =
      R"({"single":{"type":"shortcut","chord":{"keys":["f5"]}},"double":{"type":"disabled"},"long":{"type":"disabled"}})";
  const std::string cells6 =
      R"({"single":{"type":"shortcut","chord":{"keys":["f6"]}},"double":{"type":"disabled"},"long":{"type":"disabled"}})";
  // Every scene is read back with this vox member, although the saved document has none.
  const std::string vox = R"("vox":{"single":"toggle_ai","double":"open_mivora","long":"none"})";
  // No "applications" (empty), no "overrides" on the global scheme.
  EXPECT_EQ(got.body,
            R"({"model":"rc001","activeModel":"rc003","profile":{"revision":3,"activeScene":"g","locked":false,)"
            R"("fallbackScene":"g","scenes":[{"id":"g","name":"全局","mappings":{"enabled":true,"actions":{"ok":)" +
                cells5 + "}}," + vox + R"(},{"id":"w","name":"工作","mappings":{"enabled":true,"actions":{"ok":)" +
                cells6 + "}}," + vox +
                R"(,"overrides":{"ok":["single"]}}],"rules":[{"id":"r1","name":"VS Code","enabled":true,)"
                R"("executable":"Code.exe","windowClass":"","scene":"w"}]}})");

  // A model the store does not know is refused with 422.
  const HttpReply unknown = app.invoke("get_remote_profile", {{"model", "t1"}});
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(scene_reply_error(unknown), "未知设备型号");

  Json profile = got.json()["profile"];
  profile["scenes"][1]["name"] = "办公";
  // Revision 3 matches the stored one, so the save is accepted and the revision becomes 4.
  const HttpReply saved = app.invoke("save_remote_profile", {{"model", "rc001"}, {"revision", 3}, {"profile", profile}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["profile"]["revision"], 4);
  EXPECT_EQ(saved.json()["profile"]["scenes"][1]["name"], "办公");
  EXPECT_TRUE(app.wait_for_message("remote_profile source=explicit model=rc001 revision=4 result=saved"));

  // The same revision again: refused, the file keeps the first save.
  const std::string stored = read_text(session.config_dir() / "remote-profiles-v2.json");
  profile["scenes"][1]["name"] = "再改";
  // Revision 3 is stale now that the stored revision is 4.
  const HttpReply stale = app.invoke("save_remote_profile", {{"model", "rc001"}, {"revision", 3}, {"profile", profile}});
  EXPECT_EQ(stale.status, 422);
  EXPECT_EQ(scene_reply_error(stale), "方案已变化，请刷新后重试；未覆盖现有配置");
  // An invalid profile and a missing argument.
  profile["activeScene"] = "missing";
  // The revision is current here, but activeScene names no scene, so the profile itself is
  // refused.
  const HttpReply invalid = app.invoke("save_remote_profile", {{"model", "rc001"}, {"revision", 4}, {"profile", profile}});
  EXPECT_EQ(invalid.status, 422) << invalid.body;
  const HttpReply no_revision = app.invoke("save_remote_profile", {{"model", "rc001"}, {"profile", profile}});
  EXPECT_EQ(no_revision.status, 422) << no_revision.body;
  // `stored` was read after the first save, so this shows that none of the three refusals wrote to
  // the file.
  EXPECT_EQ(read_text(session.config_dir() / "remote-profiles-v2.json"), stored);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// start() uses ASSERT, which returns only from start() itself, so each test wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class SceneWatcherRun : public ::testing::Test {
 protected:
  void start(const char* active_model) {
    save_selected_remote(session_, default_remote_id());
    save_scene_rule_document(session_, active_model);
    app_ = std::make_unique<Process>(session_);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    events_ = open_main_events(*app_);
    ASSERT_TRUE(events_);
    ASSERT_TRUE(wait_phase(*app_, "ready"));
  }
  fs::path status_file() const { return session_.local() / "Mivora" / "shared" / "remote-scene-status.json"; }
  // control_until_ok retries until the tray answers.
  Json tray() const { return app_->control_until_ok({{"op", "shell.tray"}}); }
  // Polls for the compact form "label":"x", so extra spacing in the file would make this check
  // fail.
  bool status_label_is(const std::string& label) const {
    return quelto::testing::eventually([&] {
      const std::string text = read_text(status_file());
      return text.find("\"label\":\"" + label + "\"") != std::string::npos;
    });
  }

  Session session_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(SceneWatcherRun, TheSceneFollowsTheForegroundApplication) {
  ASSERT_NO_FATAL_FAILURE(start("rc001"));
  Process& app = *app_;
  // Connected on the global scheme: its status is published.
  ASSERT_TRUE(status_label_is("全局")) << read_text(status_file());
  // The status file also carries the running application's process id.
  const std::string pid = std::to_string(app.pid());
  EXPECT_NE(read_text(status_file()).find("\"pid\":" + pid), std::string::npos) << read_text(status_file());
  EXPECT_TRUE(quelto::testing::eventually([&] { return tray()["tooltip"] == "岚咏 · 按键：全局"; })) << tray().dump();

  // The exe is a full path while the rule names only "Code.exe"; this switch succeeds.
  const Json set = app.control({{"op", "foreground.set"},
                                {"exe", "C:\\Program Files\\Microsoft VS Code\\Code.exe"},
                                {"title", "main.cpp - Visual Studio Code"},
                                {"class", "Chrome_WidgetWin_1"}});
  ASSERT_EQ(set["ok"], true) << set.dump();
  ASSERT_TRUE(app.wait_for_message("remote_profile source=foreground model=rc001 result=switched"));
  EXPECT_TRUE(events_->wait_for("event: remote-profile-switched\ndata: \"rc001\"")) << events_->text();
  EXPECT_TRUE(status_label_is("工作")) << read_text(status_file());
  EXPECT_TRUE(quelto::testing::eventually([&] { return tray()["tooltip"] == "岚咏 · 按键：工作"; })) << tray().dump();

  // The document holds the switch, and the engine the scheme's bindings.
  const Json doc = Json::parse(read_text(session_.config_dir() / "remote-profiles-v2.json"));
  // The switch is stored as a save, so the revision moves from 3 to 4.
  EXPECT_EQ(doc["profiles"]["rc001"]["activeScene"], "w");
  EXPECT_EQ(doc["profiles"]["rc001"]["revision"], 4);
  const HttpReply installed = app.invoke("get_button_mappings");
  // The engine now holds scheme w's f6 for the ok single press.
  EXPECT_EQ(installed.json()["actions"]["ok"]["single"]["chord"]["keys"], Json::array({"f6"})) << installed.body;

  // Back to another program: the global scheme again.
  ASSERT_EQ(app.control({{"op", "foreground.set"}, {"exe", "C:\\Windows\\notepad.exe"}})["ok"], true);
  EXPECT_TRUE(status_label_is("全局")) << read_text(status_file());
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST_F(SceneWatcherRun, SavesWaitForHeldButtonsAndTheConnectedModelBecomesActive) {
  // The document starts with rc003 active; connecting the RC001 makes rc001 the active model.
  ASSERT_NO_FATAL_FAILURE(start("rc003"));
  Process& app = *app_;
  // The connected RC001 becomes the document's active model.
  EXPECT_TRUE(quelto::testing::eventually([&] {
    return Json::parse(read_text(session_.config_dir() / "remote-profiles-v2.json"))["activeModel"] == "rc001";
  }));
  // The lambda keeps the last snapshot and ignores the result of eventually; the ASSERT after it
  // prints the dump if "ready" never came.
  const Json raw_ready = [&] {
    Json last;
    quelto::testing::eventually([&] {
      last = app.invoke("get_raw_input_snapshot").json();
      return last["phase"] == "ready";
    });
    return last;
  }();
  ASSERT_EQ(raw_ready["phase"], "ready") << raw_ready.dump();

  // The profile is read at revision 3, before the press.
  const Json profile = app.invoke("get_remote_profile", {{"model", "rc001"}}).json()["profile"];
  ASSERT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "menu"}, {"pressed", true}})["ok"], true);
  ASSERT_TRUE(quelto::testing::eventually(
      [&] { return !app.invoke("get_raw_input_snapshot").json()["activeButtons"].empty(); }));
  // The revision matches, yet the held button refuses the save; the refusal does not raise the
  // revision, so the same revision 3 is accepted after the release.
  const HttpReply held = app.invoke("save_remote_profile", {{"model", "rc001"}, {"revision", 3}, {"profile", profile}});
  EXPECT_EQ(held.status, 422);
  EXPECT_EQ(scene_reply_error(held), "请先松开按键并结束说话，再修改场景");
  ASSERT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "menu"}, {"pressed", false}})["ok"],
            true);
  ASSERT_TRUE(quelto::testing::eventually(
      [&] { return app.invoke("get_raw_input_snapshot").json()["activeButtons"].empty(); }));
  const HttpReply released =
      app.invoke("save_remote_profile", {{"model", "rc001"}, {"revision", 3}, {"profile", profile}});
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(ButtonMappingFiles, ExportAndImportThroughTheFileDialog) {
  Session session;
  save_scene_rule_document(session, "rc001");
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // A fresh path, so the export cannot find a file left over from another run.
  const fs::path file = session.fresh_path("mappings", ".json");

  // The answer is queued for the next file dialog; control_until_ok retries until the control
  // channel answers.
  ASSERT_EQ(app.control_until_ok({{"op", "dialog.answer"}, {"path", file.string()}})["ok"], true);
  const HttpReply exported = app.invoke("export_button_mapping_configuration");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body, "true");
  const Json written = Json::parse(read_text(file));
  EXPECT_EQ(written["formatVersion"], 1);
  // The export carries the mappings of the active scheme "g", whose ok single press is f5.
  EXPECT_EQ(written["buttonMappings"]["actions"]["ok"]["single"]["chord"]["keys"], Json::array({"f5"}));
  EXPECT_TRUE(app.wait_for_message(
      "shortcut_settings feature=button_mapping action=export phase=requested"));

  // The file, changed, comes back in through the import.
  Json changed = written;
  changed["buttonMappings"]["actions"]["menu"] = scene_ok_cells("f8");
  // Overwrites the exported file in place with the added "menu" button.
  std::ofstream(file, std::ios::trunc) << changed.dump(2);
  ASSERT_EQ(app.control({{"op", "dialog.answer"}, {"path", file.string()}})["ok"], true);
  const HttpReply imported = app.invoke("import_button_mapping_configuration");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["actions"]["menu"]["single"]["chord"]["keys"], Json::array({"f8"}));
  // rfind(...,0)==0 tests for a prefix; the counts are 2 buttons (ok and menu), 2 shortcuts (their
  // single cells) and 4 disabled cells (double and long of each).
  EXPECT_TRUE(app.wait_for([](const std::string& m) {
    return m.rfind(
               "shortcut_settings feature=button_mapping action=import phase=completed terminal_result=passed "
               "enabled=true button_count=2 shortcut_count=2 open_app_count=0 scroll_count=0 mouse_count=0 "
               "disabled_cell_count=4 elapsed_ms=",
               0) == 0;
  }));
  const Json doc = Json::parse(read_text(session.config_dir() / "remote-profiles-v2.json"));
  // The import is written into the first scene, "g".
  EXPECT_EQ(doc["profiles"]["rc001"]["scenes"][0]["mappings"]["actions"]["menu"]["single"]["chord"]["keys"],
            Json::array({"f8"}));
  const HttpReply engine = app.invoke("get_button_mappings");
  EXPECT_EQ(engine.json()["actions"]["menu"]["single"]["chord"]["keys"], Json::array({"f8"})) << engine.body;

  // Cancelled dialogs: false and null.
  ASSERT_EQ(app.control({{"op", "dialog.answer"}, {"cancel", true}})["ok"], true);
  EXPECT_EQ(app.invoke("export_button_mapping_configuration").body, "false");
  ASSERT_EQ(app.control({{"op", "dialog.answer"}, {"cancel", true}})["ok"], true);
  EXPECT_EQ(app.invoke("import_button_mapping_configuration").body, "null");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
