// The assistant page's lifecycle and configuration commands from outside, while an assistant
// that the application did not start (the stand-in, run by the test) serves the bridge port:
// nothing is started beside it, its configuration is neither read nor written, and switching
// the assistant off saves the switch but says the port is still served.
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

// The stand-in assistant as a process of its own, recording into `dir`.
class ForeignAssistant {
 public:
  ForeignAssistant(fs::path dir, std::uint16_t port) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("QUELTO_TEST_BRIDGE_PORT=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("QUELTO_STAND_IN_RECORD_DIR=" + dir_.string());
    env.push_back("QUELTO_TEST_BRIDGE_PORT=" + std::to_string(port));
    pid_ = spawn_child(QUELTO_STAND_IN_ASSISTANT, {}, std::move(env), "/dev/null", dir_ / "stderr.log");
  }
  ~ForeignAssistant() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool serving() const {
    return eventually([&] { return read_text(dir_ / "events.jsonl").find("\"serving\"") != std::string::npos; });
  }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  // The requests it received for `path`.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    std::istringstream in(read_text(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) n += Json::parse(line)["path"] == path ? 1 : 0;
    return n;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The command's failure text, or its result's JSON.
std::string answer_of(const HttpReply& reply) {
  if (reply.status == 422) return "error: " + reply.json().get<std::string>();
  return reply.body;
}

TEST(RadezerLifecycleBlackbox, ForeignAssistantKeepsThePort) {
  Session session;
  fs::create_directories(session.config_dir());
  std::ofstream(session.config_dir() / "feature-modules.json") << R"({"radezer":true})";
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const fs::path power = session.config_dir() / "radezer-power.json";

  ForeignAssistant foreign(session.fresh_path("foreign-assistant"), session.bridge_port());
  ASSERT_TRUE(foreign.serving());

  EXPECT_EQ(answer_of(app.invoke("start_radezer")), R"("already_running")");
  EXPECT_EQ(answer_of(app.invoke("restart_radezer")), R"("already_running")");
  EXPECT_EQ(answer_of(app.invoke("get_radezer_config")), "error: 暂时无法读取岚宝配置，请稍后刷新");
  EXPECT_EQ(answer_of(app.invoke("set_radezer_config", Json{{"updates", Json{{"SHORTCUTS.ENABLED", false}}}})),
            "error: 保存结果未确认，请先刷新核对，勿重复保存");
  EXPECT_EQ(answer_of(app.invoke("set_radezer_config", Json{{"updates", Json{{"AUDIO_DEVICES.input_device_name", "Mic"}}}})),
            "error: 配置项不在可写白名单中或类型不正确");
  EXPECT_EQ(answer_of(app.invoke("get_radezer_config", Json::object(), "ai-capsule")), "error: 当前窗口不可读取岚宝配置");
  EXPECT_EQ(foreign.requests_for("/config"), 0u);

  // Off: saved, but the foreign assistant still answers.
  EXPECT_EQ(answer_of(app.invoke("set_radezer_enabled", Json{{"enabled", false}})), "error: 岚宝尚未退出，请稍后再次关闭");
  EXPECT_EQ(read_text(power), "false");
  EXPECT_TRUE(foreign.alive());
  EXPECT_EQ(answer_of(app.invoke("get_radezer_enabled")), "false");
  EXPECT_EQ(answer_of(app.invoke("start_radezer")), "error: 岚宝 AI 已关闭，请先打开运行开关");
  EXPECT_EQ(answer_of(app.invoke("restart_radezer")), "error: 岚宝 AI 已关闭，请先打开运行开关");
  EXPECT_EQ(answer_of(app.invoke("get_radezer_config")), "error: 当前窗口不可读取岚宝配置");

  // On again once the port is free: the switch is saved, the component is not installed.
  foreign.stop();
  EXPECT_EQ(answer_of(app.invoke("set_radezer_enabled", Json{{"enabled", true}})),
            "error: 请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留");
  EXPECT_EQ(read_text(power), "true");
  EXPECT_EQ(answer_of(app.invoke("get_radezer_enabled")), "true");
  EXPECT_TRUE(app.wait_for_message("radezer_power phase=saved enabled=true"));
  EXPECT_EQ(answer_of(app.invoke("set_radezer_enabled", Json{{"enabled", "yes"}})).rfind("error: invalid args `enabled`", 0),
            0u);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
