// Button-map requests dropped into the shared folder, as the assistant side drops them, with
// the saved RC001 linked up: every action and every guard answered (or, for planted files,
// ignored with a log line).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ButtonMapRequests : public ::testing::Test {
 protected:
  // Every test starts the binary with the saved RC001 selected and the assistant modules switched
  // on, then waits until the shared folder exists, since each later drop writes into it.
  void SetUp() override {
    save_selected_remote(session_, default_remote_id());
    // The assistant and its MCP extension switched on, as document control needs them.
    fs::create_directories(session_.config_dir());
    // The file is written before the process starts, so the modules are on from launch rather than
    // picked up later.
    std::ofstream(session_.config_dir() / "feature-modules.json")
        << R"({"radezer":true,"mcp":true,"input_controls":true})";
    app_ = std::make_unique<Process>(session_);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    ASSERT_TRUE(wait_phase(*app_, "ready"));
    // The request and response files live here; the folder is made by the application, not the
    // test, so its mode and owner belong to the application.
    folder_ = session_.local() / "Mivora" / "shared";
    ASSERT_TRUE(quelto::testing::eventually([&] { return fs::is_directory(folder_); }));
  }
  // Only a process that was started is quit, and quitting from the tray must give exit code 0.
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(app_->quit_from_tray(), 0);
    }
  }

  // Drops `text` in one step (written beside, then renamed in).
  void drop(const std::string& text) {
    // Under POSIX a rename within one folder is atomic, so the watcher sees either no request or
    // the whole of it, never a half-written file.
    const fs::path temp = folder_ / "request.writing";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temp, folder_ / "button-map-request.json");
  }
  // The reply to the request with that id, once the response file carries it.
  Json answer(const std::string& id, const std::string& text) {
    drop(text);
    std::optional<Json> reply;
    // The response file may be absent, half-written or still hold an earlier reply, so it is
    // polled until it parses and carries the awaited id.
    quelto::testing::eventually([&] {
      const std::string now = read_text(folder_ / "button-map-response.json");
      if (now.empty()) return false;
      Json parsed = Json::parse(now, nullptr, false);
      // A reply without an id reads as "\x01", which no id used here matches, not even the empty
      // id of the malformed-JSON case.
      if (parsed.is_discarded() || parsed.value("id", std::string("\x01")) != id) return false;
      reply = std::move(parsed);
      return true;
    });
    // On timeout the failure is recorded and a null Json is returned, so the caller's later checks
    // fail rather than the test stopping here.
    EXPECT_TRUE(reply) << "no reply to " << id;
    return reply.value_or(Json());
  }
  Json request(const std::string& id, Json body) {
    // The id is set here, overwriting any in the body, so the reply can be matched to its request.
    body["id"] = id;
    return answer(id, body.dump());
  }

  Session session_;
  std::unique_ptr<Process> app_;
  fs::path folder_;
};

TEST_F(ButtonMapRequests, TheFolderIsTheUsersOwn) {
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ButtonMapRequests, EveryActionIsAnswered) {
  Json r = request("g1", {{"op", "get"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["remote_model"], "rc001");
  EXPECT_EQ(r["connected"], true);
  EXPECT_TRUE(r["mappings"].contains("actions")) << r.dump();

  r = request("s1", {{"op", "set"},
                     {"button", "menu"},
                     {"trigger", "long"},
                     {"action", {{"type", "shortcut"}, {"chord", {{"keys", {"f5"}}}}}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["button"], "menu");
  EXPECT_EQ(r["mappings"]["actions"]["menu"]["long"]["chord"]["keys"], Json::array({"f5"})) << r.dump();
  EXPECT_TRUE(app_->wait_for_message("shortcut_settings feature=button_mapping action=voice_set terminal_result=passed "
                                     "model=Rc001 requested_button=menu resolved_button=Menu trigger=long"));
  // After a voice set, the stored profile for rc001 must still be locked.
  const Json stored = Json::parse(read_text(session_.config_dir() / "remote-profiles-v2.json"));
  EXPECT_EQ(stored["profiles"]["rc001"]["locked"], true);

  r = request("r1", {{"op", "reset"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mappings"], (Json{{"actions", Json::object()}, {"enabled", true}})) << r.dump();

  r = request("l1", {{"op", "launch_app"}, {"target", "C:\\Windows\\notepad.exe"}, {"expires_at", unix_now() + 20}});
  // Only that the launch got an answer is checked, either way; the log line shows the launcher was
  // used.
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_TRUE(app_->wait_for([](const std::string& m) { return m.starts_with("voice_app_launch source=button_launcher"); }));

  r = request("v1", {{"op", "software_control"}, {"action", "display_get"}});
  EXPECT_EQ(r, (Json{{"data", {{"theme", "system"}}}, {"id", "v1"}, {"ok", true}})) << r.dump();
  EXPECT_TRUE(app_->wait_for_message("voice_settings action=display_get ok=true"));

  ASSERT_EQ(app_->control({{"op", "foreground.set"},
                           {"exe", "C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE"},
                           {"title", "报告.docx - Word"},
                           {"class", "OpusApp"}})["ok"],
            true);
  r = request("d1", {{"op", "document_control"}, {"action", "context"}, {"expires_at", unix_now() + 20}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["process"], "winword.exe") << r.dump();
  (void)app_->control({{"op", "typed.read"}});
  // The context the previous reply returned is passed back unchanged with the chord.
  r = request("d2", {{"op", "document_control"},
                     {"action", "shortcut"},
                     {"context", r["data"]},
                     {"chord", {{"keys", {"left_control", "b"}}}},
                     {"expires_at", unix_now() + 20}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["status"], "submitted");
  const Json typed = app_->control({{"op", "typed.read"}});
  EXPECT_FALSE(typed["events"].empty()) << typed.dump();
}

TEST_F(ButtonMapRequests, EveryGuardIsAnswered) {
  // Expired: a launch far in the future, a settings change without a stamp.
  Json r = request("e1", {{"op", "launch_app"}, {"target", "记事本"}, {"expires_at", unix_now() + 3600}});
  EXPECT_EQ(r["error"], "打开应用请求已过期，请重新发起") << r.dump();
  r = request("e2", {{"op", "software_control"}, {"action", "display_set"}, {"theme", "dark"}});
  EXPECT_EQ(r["error"], "设置请求已过期，请重试") << r.dump();
  r = request("e3", {{"op", "document_control"}, {"action", "context"}, {"expires_at", unix_now() - 1}});
  EXPECT_EQ(r["error"], "文档请求已过期，不执行旧按键") << r.dump();

  // Not permitted: the voice permissions switched off.
  ASSERT_EQ(app_->invoke("set_voice_permissions", {{"permissions", {{"settings", false}, {"computer", false}}}}).status,
            200);
  r = request("p1", {{"op", "software_control"}, {"action", "display_set"}, {"theme", "dark"}, {"expires_at", unix_now() + 20}});
  EXPECT_EQ(r["error"], "语音修改设置已关闭，请到我的 → 权限开启") << r.dump();
  r = request("p2", {{"op", "document_control"}, {"action", "context"}, {"expires_at", unix_now() + 20}});
  EXPECT_EQ(r["error"], "请开启岚宝 AI、MCP 扩展和电脑控制权限") << r.dump();

  // Malformed: not JSON, and a set without its action.
  r = answer("", "{\"id\":\"m1\",");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("请求不是合法 JSON：", 0), 0u) << r.dump();
  EXPECT_EQ(read_text(folder_ / "button-map-response.json").rfind(R"({"id":"","ok":false,"error":)", 0), 0u);
  r = request("m2", {{"op", "set"}, {"button", "ok"}, {"trigger", "single"}});
  EXPECT_EQ(r["error"], "缺少 action 字段") << r.dump();

  // Planted files: a link and another user's file are never read.
  const std::string before = read_text(folder_ / "button-map-response.json");
  const fs::path elsewhere = session_.local() / "planted.json";
  std::ofstream(elsewhere) << R"({"id":"k1","op":"reset"})";
  // create_symlink fails when the link path already exists, so the earlier request is removed
  // first.
  fs::remove(folder_ / "button-map-request.json");
  fs::create_symlink(elsewhere, folder_ / "button-map-request.json");
  EXPECT_TRUE(app_->wait_for_message("shortcut_settings feature=button_mapping action=ignore_request reason=link"));
  // Giving a file to another user needs root, so the other-owner case only runs when the test runs
  // as root.
  if (::geteuid() == 0) {
    const fs::path temp = folder_ / "request.writing";
    std::ofstream(temp) << R"({"id":"o1","op":"reset"})";
    ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
    fs::remove(folder_ / "button-map-request.json");
    fs::rename(temp, folder_ / "button-map-request.json");
    EXPECT_TRUE(app_->wait_for_message(
        "shortcut_settings feature=button_mapping action=ignore_request reason=other_owner"));
  }
  // Neither planted request got an answer, so the response is still the one from the last
  // malformed request.
  EXPECT_EQ(read_text(folder_ / "button-map-response.json"), before);
}

}  // namespace
}  // namespace quelto::blackbox
