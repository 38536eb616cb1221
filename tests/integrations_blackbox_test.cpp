// Computer control, WeChat and the system tools through the real binary: a client folder with
// the stub interpreter (moved there with the test builds' variable), the bridge restored at
// start-up and driven by commands, the files as the commands leave them, and the tools'
// starts as the simulated world records them.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Each test gets its own Session, so its client folder, home folder and config folder are not
// shared with tests running in parallel.
class IntegrationsBlackbox : public ::testing::Test {
 protected:
  // Builds a client folder around the stub interpreter, placed where a venv keeps pythonw.exe. The
  // two .py files are placeholders the stub is started with.
  void SetUp() override {
    fs::create_directories(scripts_dir());
    fs::copy_file(QUELTO_MCP_CLIENT_STUB, scripts_dir() / "pythonw.exe");
    std::ofstream(client_ / "mcp_pipe.py") << "# the bridge\n";
    std::ofstream(client_ / "backend_server.py") << "# the background service\n";
    fs::create_directories(home_);
    fs::create_directories(session_.config_dir());
    // Written before any run starts, so the first run finds the mcp and input_controls modules
    // switched on.
    std::ofstream(session_.config_dir() / "feature-modules.json") << R"({"mcp":true,"input_controls":true})";
  }
  // Quits through the tray (expecting exit 0) only if the test started a run. Then every pid the
  // stub logged gets SIGKILL, so a bridge left behind by a failed test does not outlive it.
  void TearDown() override {
    if (app_) EXPECT_EQ(app_->quit_from_tray(), 0);
    for (pid_t pid : stub_pids()) ::kill(pid, SIGKILL);
  }

  // QUELTO_TEST_MCP_CLIENT_DIR points the run at this test's client folder, and HOME at the folder
  // the WeChat files must land in.
  void start() {
    LaunchOptions options;
    options.env["QUELTO_TEST_MCP_CLIENT_DIR"] = client_.string();
    options.env["HOME"] = home_.string();
    app_ = std::make_unique<Process>(session_, options);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  }

  fs::path scripts_dir() const { return client_ / "mcp_mini_venv" / "Scripts"; }
  // The stub's "<pid> <script>" lines.
  std::vector<std::pair<pid_t, std::string>> stub_runs() const {
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream lines(read_text(client_ / "runs.log"));
    pid_t pid = 0;
    std::string script;
    while (lines >> pid >> script) out.emplace_back(pid, script);
    return out;
  }
  std::vector<pid_t> stub_pids() const {
    std::vector<pid_t> out;
    for (const auto& [pid, script] : stub_runs()) out.push_back(pid);
    return out;
  }
  // A pid counts as alive only while /proc/<pid>/exe can be read. Any error, such as a missing
  // /proc entry, counts as gone.
  static bool alive(pid_t pid) {
    std::error_code ec;
    (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec;
  }

  Session session_;
  fs::path client_ = session_.dir() / "opt" / "radezer_mcp_desktop_client";
  fs::path home_ = session_.dir() / "home";
  std::unique_ptr<Process> app_;
};

TEST_F(IntegrationsBlackbox, TheBridgeIsRestoredAtStartUpAndDrivenByCommands) {
  // The extra "zeta" key shows that mcp_set_addr rewrites the file keeping other keys,
  // pretty-printed with a two-space indent.
  std::ofstream(client_ / "client_config.json") << R"({"MCP_WSS":"wss://access.example/mcp","zeta":[1]})";
  start();
  ASSERT_TRUE(app_->wait_for_message("mcp_bridge phase=restore result=started_or_running")) << app_->stderr_text();
  // Exactly one stub run: restoring at start-up launched the bridge once.
  ASSERT_TRUE(quelto::testing::eventually([&] { return stub_runs().size() == 1; }));
  const auto [bridge, script] = stub_runs()[0];
  EXPECT_EQ(script, "mcp_pipe.py");

  // A start while the bridge runs answers "already_running" instead of launching a second one.
  EXPECT_EQ(app_->invoke("mcp_pipe_start").json(), "already_running");
  EXPECT_EQ(app_->invoke("mcp_get_addr").json(), "wss://access.example/mcp");
  // The address is sent with spaces around it; the file below holds it trimmed.
  EXPECT_EQ(app_->invoke("mcp_set_addr", {{"addr", " wss://other.example/x "}}).json(), nullptr);
  EXPECT_EQ(read_text(client_ / "client_config.json"),
            "{\n  \"MCP_WSS\": \"wss://other.example/x\",\n  \"zeta\": [\n    1\n  ]\n}");
  EXPECT_EQ(app_->invoke("mcp_read_status").json(), "[]");

  EXPECT_EQ(app_->invoke("mcp_pipe_stop").json(), "stopped");
  EXPECT_FALSE(alive(bridge));
  // The scripts went to PowerShell by their exact text.
  const Json runs = app_->control({{"op", "powershell.runs"}});
  std::vector<std::string> scripts;
  for (const Json& run : runs["runs"]) scripts.push_back(run["arguments"].back().get<std::string>());
  ASSERT_GE(scripts.size(), 3u);
  EXPECT_NE(scripts[0].find("}).Count"), std::string::npos);
  EXPECT_NE(scripts.back().find("Stop-Process -Id $_.ProcessId -Force"), std::string::npos);
  // After the stop, a start really launches again, so the stub log grows to two runs.
  EXPECT_EQ(app_->invoke("mcp_pipe_start").json(), "started");
  ASSERT_TRUE(quelto::testing::eventually([&] { return stub_runs().size() == 2; }));
  EXPECT_EQ(app_->invoke("mcp_pipe_stop").json(), "stopped");
}

// Without client_config.json there is no address. The start is refused, no mcp_bridge line is
// logged and the stub never runs.
TEST_F(IntegrationsBlackbox, NoAddressMeansNoRestoreLine) {
  start();
  EXPECT_EQ(app_->invoke("mcp_pipe_start").json(), "请先填写 MCP 接入点 WSS 地址");
  EXPECT_EQ(app_->invoke("mcp_read_config").json(), "找不到 mcp_config.json（青梧客户端未安装？）");
  for (const std::string& message : app_->messages()) EXPECT_EQ(message.find("mcp_bridge"), std::string::npos);
  EXPECT_TRUE(stub_runs().empty());
}

TEST_F(IntegrationsBlackbox, SystemToolsAreRecordedStartsOfTheWorld) {
  start();
  EXPECT_EQ(app_->invoke("open_system_tool", {{"action", "display"}}).json(), nullptr);
  EXPECT_EQ(app_->invoke("open_system_tool", {{"action", "memory"}}).json(), nullptr);
  // "Display" differs from "display" only in case and is refused with 422, so action names match
  // exactly.
  const HttpReply refused = app_->invoke("open_system_tool", {{"action", "Display"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json(), "不支持的系统工具");

  const Json launches = app_->control({{"op", "launch.list"}})["launches"];
  // Two launches only: the refused action started nothing. Display opens explorer with
  // ms-settings:display; memory starts taskmgr with no arguments and creation flags 0.
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0]["api"], "CreateProcessW");
  EXPECT_EQ(launches[0]["file"], "C:\\Windows\\explorer.exe");
  EXPECT_EQ(launches[0]["arguments"], Json::array({"ms-settings:display"}));
  EXPECT_EQ(launches[1]["file"], "C:\\Windows\\System32\\taskmgr.exe");
  EXPECT_EQ(launches[1]["arguments"], Json::array());
  EXPECT_EQ(launches[1]["creationFlags"], 0);
  EXPECT_TRUE(app_->wait_for_message("system_tool action=display submitted=true"));
  EXPECT_TRUE(app_->wait_for_message("system_tool action=memory submitted=true"));
  for (const std::string& message : app_->messages()) EXPECT_EQ(message.find("action=Display"), std::string::npos);
}

TEST_F(IntegrationsBlackbox, WechatFilesLieInTheHomeFolder) {
  start();
  // With no policy file in HOME the send mode reads "strict". The write then stores compact JSON
  // there.
  EXPECT_EQ(app_->invoke("read_wechat_send_mode").json(), "strict");
  EXPECT_EQ(app_->invoke("write_wechat_send_mode", {{"mode", "auto"}}).json(), nullptr);
  EXPECT_EQ(read_text(home_ / ".radezer_wechat_policy.json"), "{\"mode\":\"auto\"}");
  const std::string presets = "{\n  \"妈妈\": {\n    \"exact\": \"王芳\",\n    \"kind\": \"联系人\"\n  }\n}";
  EXPECT_EQ(app_->invoke("write_wechat_contacts", {{"json", presets}}).json(), nullptr);
  EXPECT_EQ(read_text(home_ / ".radezer_wechat_contacts.json"), presets);
  // Text that is not JSON is refused with 422 and the saved contacts stay as they were.
  EXPECT_EQ(app_->invoke("write_wechat_contacts", {{"json", "{"}}).status, 422);
  EXPECT_EQ(read_text(home_ / ".radezer_wechat_contacts.json"), presets);
  EXPECT_EQ(app_->invoke("read_wechat_contacts").json(), presets);
}

}  // namespace
}  // namespace quelto::blackbox
