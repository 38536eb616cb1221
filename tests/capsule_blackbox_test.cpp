// The capsule from outside: the owner and display files the application leaves in the
// shared data folder, its capsule window, the capsule settings commands with the /subtitle
// request they make to a stand-in assistant on the bridge port, and capsule automation
// announced by that stand-in through the control socket, as the assistant does it.
//
// The stand-in serves the session's own bridge port (Session::bridge_port()).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/harness.h"

extern char** environ;

namespace quelto::blackbox {
namespace {

using quelto::testing::eventually;

// The stand-in assistant on the bridge port, recording into its own folder.
class StandInAssistant {
 public:
  StandInAssistant(Session& session, const Process& app, const Json& scenario) : dir_(session.fresh_path("stand-in")) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    std::vector<std::string> env;
    // As the application's child would have it: its folders and its control socket.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("LOCALAPPDATA=", 0) != 0 && entry.rfind("QUELTO_TEST_BRIDGE_PORT=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("LOCALAPPDATA=" + session.local().string());
    env.push_back("QUELTO_TEST_BRIDGE_PORT=" + std::to_string(session.bridge_port()));
    env.push_back("QUELTO_STAND_IN_RECORD_DIR=" + dir_.string());
    env.push_back("QUELTO_SIM_CONTROL=" + app.control_socket().string());
    pid_ = spawn_child(QUELTO_STAND_IN_ASSISTANT, {}, std::move(env), "/dev/null", dir_ / "stderr.log");
  }
  ~StandInAssistant() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Serving the bridge port; false once it found the port taken (or never started).
  bool serving() const {
    auto events = [&] { return read_text(dir_ / "events.jsonl"); };
    eventually([&] {
      const std::string e = events();
      return e.find("\"serving\"") != std::string::npos || e.find("\"port_taken\"") != std::string::npos;
    });
    return events().find("\"serving\"") != std::string::npos;
  }
  std::vector<Json> records(const std::string& name) const {
    std::vector<Json> out;
    std::istringstream in(read_text(dir_ / name));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

Json window_named(const Process& app, const std::string& label) {
  const Json windows = app.control(Json{{"op", "shell.windows"}});
  for (const Json& w : windows.value("windows", Json::array())) {
    if (w.value("label", "") == label) return w;
  }
  return nullptr;
}

TEST(CapsuleBlackbox, OwnerFilesWindowSettingsAndAutomation) {
  Session session;
  const fs::path profile = session.dir() / "profile";
  fs::create_directories(profile);
  Process app(session, LaunchOptions::with_env("USERPROFILE", profile.string()));
  ASSERT_TRUE(app.wait_ready());
  const auto endpoint = app.endpoint();
  ASSERT_TRUE(endpoint);

  // No assistant installed: the application's own window owns the capsule.
  for (const std::string& m : app.messages()) EXPECT_EQ(m.find("ai_capsule startup_failed"), std::string::npos) << m;
  const fs::path shared = session.local() / "Mivora" / "shared";
  EXPECT_EQ(read_text(shared / "ai-capsule-owner.json"),
            R"({"owner":"ai","pid":)" + std::to_string(app.pid()) + "}");
  EXPECT_EQ(read_text(shared / "ai-capsule-display.json"),
            R"({"content":{"ai_reply":true,"key_scene":true,"software_status":true,"transcription":true},"enabled":true})");
  const Json monitors = app.control(Json{{"op", "windows.monitors"}});
  ASSERT_TRUE(monitors.value("ok", false)) << monitors.dump();
  const Json work = monitors["monitors"][0]["work"];
  ASSERT_EQ(monitors["monitors"][0]["dpi"], 96);
  const int home_x = work["right"].get<int>() - 310 - 24;
  const int home_y = work["bottom"].get<int>() - 124 - 24;
  auto at_home = [&](const Json& w) {
    return w.is_object() && w["outerPosition"]["x"] == home_x && w["outerPosition"]["y"] == home_y;
  };
  Json capsule = window_named(app, "ai-capsule");
  ASSERT_TRUE(capsule.is_object());
  EXPECT_TRUE(capsule.value("shown", false));
  EXPECT_TRUE(at_home(capsule)) << capsule.dump();
  EXPECT_EQ(capsule["innerSize"]["width"], 310);
  EXPECT_EQ(capsule["innerSize"]["height"], 124);
  EXPECT_TRUE(capsule.value("alwaysOnTop", false));
  EXPECT_TRUE(capsule.value("skipTaskbar", false));
  EXPECT_FALSE(capsule.value("decorations", true));

  auto events = open_main_events(app);
  ASSERT_TRUE(events);

  // The stand-in announces one automation four times, then its end.
  StandInAssistant stand_in(session, app,
                            Json{{"automations", Json::array({Json{{"id", 7}, {"label", 1}, {"everyMs", 300}, {"times", 4}}})}});
  ASSERT_TRUE(stand_in.serving()) << "the session's bridge port is held by another program";
  // It found the owner file naming the application's window.
  const auto capsule_seen = stand_in.records("capsule.jsonl");
  ASSERT_EQ(capsule_seen.size(), 1u);
  EXPECT_EQ(capsule_seen[0].value("owner", Json()), (Json{{"owner", "ai"}, {"pid", app.pid()}}));
  EXPECT_EQ(capsule_seen[0].value("display", Json()).value("enabled", false), true);
  ASSERT_TRUE(eventually([&] { return stand_in.records("automations.jsonl").size() == 5; }));
  for (const Json& r : stand_in.records("automations.jsonl")) {
    EXPECT_EQ(r.value("result", -1), 1) << r.dump();
    EXPECT_EQ(r["id"], 7);
  }
  EXPECT_TRUE(events->wait_for(R"("active":true,"elapsed_seconds":)"));
  EXPECT_TRUE(events->wait_for(R"("label":"操作微信")"));
  // Ended: the capsule is back where it was.
  EXPECT_TRUE(events->wait_for(R"({"active":false,"label":"执行任务"})"));
  EXPECT_TRUE(eventually([&] { return at_home(window_named(app, "ai-capsule")); }));

  // Switching the subtitles off removes the capsule window. The bridge is told only when it is
  // the managed assistant's: this stand-in, a program the application did not start, hears
  // nothing of it.
  auto off = app.invoke("set_subtitle_enabled", Json{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "false");
  EXPECT_TRUE(window_named(app, "ai-capsule").is_null());
  EXPECT_EQ(read_text(shared / "ai-capsule-display.json"),
            R"({"content":{"ai_reply":true,"key_scene":true,"software_status":true,"transcription":true},"enabled":false})");
  EXPECT_TRUE(events->wait_for(
      R"({"enabled":false,"content":{"transcription":true,"ai_reply":true,"software_status":true,"key_scene":true},)"
      R"("appearance":{"response_effect":"shake","size":"small"},"position":null})"));
  EXPECT_NE(events->text().find("ai-capsule-settings-changed"), std::string::npos);
  for (const Json& r : stand_in.records("requests.jsonl")) EXPECT_NE(r["path"], "/subtitle") << r.dump();

  // On again with a content switch; the position is saved into the user profile.
  auto on = app.invoke("set_ai_capsule_settings",
                       Json{{"settings", Json{{"enabled", true}, {"content", Json{{"key_scene", false}}}}}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json()["content"]["key_scene"], false);
  EXPECT_TRUE(window_named(app, "ai-capsule").is_object());
  auto saved = app.invoke("save_ai_capsule_position", Json{{"position", Json{{"x", 12}, {"y", -3}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read_text(profile / ".radezer_subtitle_pos.json"), R"({"x":12,"y":-3})");
  auto read = app.invoke("get_ai_capsule_settings");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body,
            R"({"enabled":true,"content":{"transcription":true,"ai_reply":true,"software_status":true,"key_scene":false},)"
            R"("appearance":{"response_effect":"shake","size":"small"},"position":{"x":12,"y":-3}})");
}

}  // namespace
}  // namespace quelto::blackbox
