// The assistant page's configuration and lifecycle commands, dispatched as a window calls
// them, against the stand-in assistant running as the managed child on the bridge port:
// the real spawn, probe, port owner, child identity and managed stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "app/assistant/radezer_process.h"
#include "app/commands/assistant_commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/radezer_commands.h"
#include "app/commands/tests/dispatch_support.h"
#include "base/json/reader.h"
#include "test-support/eventually.h"
#include "test-support/free_port.h"
#include "test-support/scratch_dir.h"
#include "winport/create_process.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using assistant::AssistantRuntime;
using testing::error_reply;
using testing::json_call;
using testing::ReplyRecord;
using testing::ReplySlot;

// Every request to the assistant must carry exactly this value as its Origin header: the config
// deps and the relay deps both return it, and the tests compare the recorded headers with it.
constexpr const char* kShellOrigin = "http://127.0.0.1:17931";

// Builds a real AssistantRuntime and a real dispatcher around a child process on a bridge port
// picked for each test. m_ guards lines_ and started_, because the log and spawn callbacks run on
// the dispatcher's threads while the test body reads those vectors.
class RadezerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bridge port of this test's own, which the program's side reads and the stand-in
    // (a child, so the same environment) serves: other runs on the machine never meet it.
    const std::uint16_t port = quelto::testing::free_loopback_port();
    // Zero means no free loopback port was found, and every later step would then probe the wrong
    // port.
    ASSERT_NE(port, 0);
    ::setenv("QUELTO_TEST_BRIDGE_PORT", std::to_string(port).c_str(), 1);
    // Confirms that the program reads the variable just set; otherwise the tests could talk to
    // some other assistant on the default port.
    ASSERT_EQ(assistant::assistant_bridge_port(), port);
    // The child writes its request, event and scenario files here, and the tests read them back
    // from the same place.
    record_ = dir_ / "record";
    fs::create_directories(record_);
    // assistant_dir returns dir_/radezer, so the runtime looks for the interpreter under
    // radezer/runtime.
    fs::create_directories(dir_ / "radezer" / "runtime");
    fs::create_directories(dir_ / "radezer" / "app");
    fs::create_directories(dir_ / "config");
    // The interpreter is the stand-in, told where to keep its records.
    quelto::testing::write_file(dir_ / "radezer" / "runtime" / "pythonw.exe",
                                "#!/bin/sh\nQUELTO_STAND_IN_RECORD_DIR='" + record_.string() + "' exec '" +
                                    QUELTO_STAND_IN_ASSISTANT + "' \"$@\"\n");
    // Without the owner execute bit, the shell script could not be run and every spawn would fail.
    fs::permissions(dir_ / "radezer" / "runtime" / "pythonw.exe", fs::perms::owner_all);

    // The runtime must exist before command_deps and relay_deps run, since lifecycle.runtime takes
    // runtime_.get() and their lambdas call runtime_.
    runtime_ = std::make_unique<AssistantRuntime>(runtime_deps());
    CommandRegistry registry;
    register_radezer_commands(registry, command_deps());
    // Only the bridge relay is exercised here, so status and chat are left empty and there is no
    // binding.
    register_assistant_commands(registry, AssistantCommandDeps{.status = {}, .chat = {}, .binding = nullptr,
                                                               .bridge_relay = relay_deps()});
    WindowPolicy windows;
    windows.assistant_module_on = [] { return true; };
    // Config windows follow the runtime's live power switch, so after set_radezer_enabled false
    // even the main window is refused (see StartRestartAndSwitch).
    windows.assistant_power_on = [this] { return runtime_->power_on(); };
    dispatcher_ = std::make_unique<CommandDispatcher>(std::move(registry), DispatcherOptions{.task_threads = 4,
                                                                                             .blocking_threads = 4,
                                                                                             .windows = windows});
  }

  // The dispatcher shuts down first so that no command can spawn a child after the kill list has
  // been read. Every recorded pid is then killed, including children the runtime already stopped.
  void TearDown() override {
    if (dispatcher_) dispatcher_->shutdown();
    std::lock_guard g(m_);
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    ::unsetenv("QUELTO_TEST_BRIDGE_PORT");
  }

  // Every gate reports on or installed and preparation does nothing. Only the bridge probe, the
  // spawn and the power file touch the system.
  assistant::AssistantDeps runtime_deps() {
    assistant::AssistantDeps d;
    d.log = [this](std::string line) { log(std::move(line)); };
    d.module_on = [] { return true; };
    d.probe_bridge = assistant::probe_bridge_status_http;
    d.component_installed = [] { return true; };
    d.assistant_dir = [this] { return dir_ / "radezer"; };
    d.launch_values = [] { return assistant::LaunchValues{}; };
    d.prepare_runtime = [](const fs::path&) -> base::Result<void> { return {}; };
    // Each successful spawn is recorded under m_ so that TearDown can kill it.
    d.spawn = [this](const winport::DetachedProcessRequest& r) {
      auto started = winport::create_kept_process(r);
      std::lock_guard g(m_);
      if (started) started_.push_back(static_cast<pid_t>(started->pid()));
      return started;
    };
    d.power_file = [this]() -> std::optional<fs::path> { return dir_ / "config" / "radezer-power.json"; };
    return d;
  }

  RadezerCommandDeps command_deps() {
    RadezerCommandDeps d;
    // The replacement applies only while replace_child_ is set; because of the &&, the counter
    // advances only then. For one request, queries 0, 1 and 2 see the counter values 0, 1 and 2,
    // so only the third gets a start time raised by one. The next request's third query is 5, and
    // 5 % 3 == 2.
    d.config.identity = [this]() -> base::Result<std::optional<assistant::AssistantProcessIdentity>> {
      auto id = runtime_->query_assistant_process_identity();
      // A replaced child: a request's third query (after its reply; the second is its
      // connection's check) sees a new start time.
      if (id && *id && replace_child_ && identity_queries_++ % 3 == 2) ++*(*id)->start_time;
      return id;
    };
    // Asks the system which process owns the bridge port, and compares it with the child pid it is
    // given.
    d.config.port_owner = [](std::uint32_t child) { return assistant::bridge_port_owner(child); };
    d.config.updating = [this] { return runtime_->updating(); };
    d.config.exiting = [this] { return runtime_->exiting(); };
    d.config.log = [this](std::string line) { log(std::move(line)); };
    d.config.origin = [] { return std::string(kShellOrigin); };
    d.lifecycle.runtime = nullptr;  // set below, once the runtime exists
    d.lifecycle.module_on = [] { return true; };
    // Counts the capsule syncs; StartRestartAndSwitch expects one sync per switch change.
    d.lifecycle.sync_capsule = [this]() -> base::Expected<void, std::string> {
      ++syncs_;
      return {};
    };
    // A manual clock: the restart's pause ends only when the test advances it.
    d.lifecycle.clock = &clock_;
    d.lifecycle.log = [this](std::string line) { log(std::move(line)); };
    d.lifecycle.runtime = runtime_.get();
    return d;
  }

  // The managed child is this runtime's; the connection's server end and the child's start
  // are read from the system.
  assistant::BridgeRelayDeps relay_deps() {
    assistant::BridgeRelayDeps d;
    // Unlike config.identity, this query never fakes a replaced child, so relayed requests always
    // see the real identity.
    d.identity = [this] { return runtime_->query_assistant_process_identity(); };
    d.origin = [] { return std::string(kShellOrigin); };
    d.log = [this](std::string line) { log(std::move(line)); };
    return d;
  }

  // Dispatches from the given window and blocks until the reply arrives. A missing reply becomes a
  // failed record, so comparisons fail instead of crashing.
  ReplyRecord call(std::string command, std::string_view args = "{}", std::string window = "main") {
    ReplySlot slot;
    dispatcher_->dispatch(json_call(slot, std::move(command), args, std::move(window)));
    return slot.wait().value_or(ReplyRecord{false, "no reply"});
  }

  void log(std::string line) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(line));
  }
  // Exact match on a whole log line; logged_part below matches any substring.
  bool logged(std::string_view line) {
    std::lock_guard g(m_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool logged_part(std::string_view part) {
    std::lock_guard g(m_);
    return std::any_of(lines_.begin(), lines_.end(), [part](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // Rewrites the file the child reads for its canned endpoint replies; "{}" restores its normal
  // replies.
  void scenario(const std::string& json) { quelto::testing::write_file(record_ / "scenario.json", json); }
  // A real HTTP probe of the bridge port, which answers whoever serves it, managed or not.
  bool answering() { return assistant::probe_bridge_status_http(); }
  std::string power_file() { return quelto::testing::read_file(dir_ / "config" / "radezer-power.json"); }

  // The requests the stand-in received, of one method and path.
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) {
    // Parsing without exceptions turns a malformed line, such as one still being written, into a
    // discarded value. The is_object check then skips it.
    std::vector<nlohmann::json> found;
    std::istringstream lines(quelto::testing::read_file(record_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["method"] == method && j["path"] == path) found.push_back(j);
    }
    return found;
  }
  // Headers are recorded as [name, value] pairs and matched case-sensitively. "(none)" makes a
  // missing header visible in the failure message.
  static std::string header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "(none)";
  }

  // Starts the managed assistant and waits until its bridge answers.
  void start_managed() {
    // The first start of a fresh fixture must report "started", not "already_running".
    ASSERT_EQ(call("start_radezer"), (ReplyRecord{true, R"("started")"}));
    ASSERT_TRUE(quelto::testing::eventually([this] { return answering(); }));
  }

  ::quelto::testing::ScratchDir dir_;
  fs::path record_;
  // Advanced only by the test.
  base::ManualClock clock_;  // the restart's pause
  std::unique_ptr<AssistantRuntime> runtime_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<pid_t> started_;
  // Atomic because the sync lambda runs on dispatcher threads.
  std::atomic<int> syncs_{0};
  std::atomic<bool> replace_child_{false};
  // Counts identity queries, but only while replace_child_ is set.
  std::atomic<int> identity_queries_{0};
};

TEST_F(RadezerCommands, ConfigurationRoundTrip) {
  start_managed();
  const ReplyRecord read = call("get_radezer_config");
  ASSERT_TRUE(read.ok) << read.json;
  // The values come from the child's GET /config, filtered to the known config keys.
  const auto values = nlohmann::json::parse(read.json)["values"];
  EXPECT_EQ(values.size(), std::size(assistant::kAssistantConfigKeys));
  // The child also returns keys outside kAssistantConfigKeys; the size check above and this check
  // show they are dropped.
  EXPECT_FALSE(values.contains("SYSTEM_OPTIONS.CLIENT_ID"));  // the stand-in's own keys stay out
  EXPECT_EQ(values["SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER"], "official");
  EXPECT_EQ(values["SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL"], assistant::official_line().websocket_url);
  EXPECT_EQ(values["AEC_OPTIONS.FRAME_DELAY"], 3);

  // FRAME_DELAY is sent as the string "-12" and changes a setting that needs a restart, so
  // restart_required is true. The second write at the end of this block changes only a shortcut,
  // so it reports false.
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{"SHORTCUTS.ABORT.key":"x","AEC_OPTIONS.FRAME_DELAY":"-12"}})"),
            (ReplyRecord{true, R"({"ok":true,"restart_required":true})"}));
  // The stand-in records a request once its reply is out.
  ASSERT_TRUE(quelto::testing::eventually([this] { return requests("POST", "/config").size() == 1; }));
  const auto posts = requests("POST", "/config");
  // The body reaches the child with its keys sorted, AEC before SHORTCUTS, whatever order the page
  // used.
  EXPECT_EQ(posts[0]["body"], R"({"updates":{"AEC_OPTIONS.FRAME_DELAY":"-12","SHORTCUTS.ABORT.key":"x"}})");
  EXPECT_EQ(header(posts[0], "Origin"), kShellOrigin);
  EXPECT_EQ(header(posts[0], "Content-Type"), "application/json");
  ASSERT_TRUE(quelto::testing::eventually([this] { return !requests("GET", "/config").empty(); }));
  EXPECT_EQ(header(requests("GET", "/config").at(0), "Origin"), kShellOrigin);

  // The child stores the value, and a read now returns FRAME_DELAY as the integer -12.
  const auto after = nlohmann::json::parse(call("get_radezer_config").json)["values"];
  EXPECT_EQ(after["AEC_OPTIONS.FRAME_DELAY"], -12);
  EXPECT_EQ(after["SHORTCUTS.ABORT.key"], "x");
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{"SHORTCUTS.ABORT.key":"y"}})"),
            (ReplyRecord{true, R"({"ok":true,"restart_required":false})"}));
  // Each completed read and write logs the owned pid and whether that pid owns the port.
  const std::string owner = " owned_pid=" + std::to_string(runtime_->query_assistant_process_identity()->value().pid) +
                            " port_owner_matches=true";
  EXPECT_TRUE(logged("radezer_config action=read phase=completed" + owner));
  EXPECT_TRUE(logged("radezer_config action=write phase=completed" + owner));

  // Refusals before anything is sent: the window, the argument, the whitelist, the line.
  EXPECT_EQ(call("get_radezer_config", "{}", "ai-capsule"), error_reply("当前窗口不可读取岚宝配置"));
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{"SHORTCUTS.ENABLED":true}})", "capture"),
            error_reply("当前窗口不可保存岚宝配置"));
  EXPECT_FALSE(call("set_radezer_config", R"({"updates":[1]})").ok);
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{}})"), error_reply("配置内容为空或过大"));
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{"AUDIO_DEVICES.input_device_name":"Mic"}})"),
            error_reply("配置项不在可写白名单中或类型不正确"));
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{"SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL":"https://x.test/"}})"),
            error_reply("当前流程仅支持RadeZer 官方线路"));
  // Exactly two POSTs: the write at the start and the shortcut-only write. None of the refused
  // calls reached the child.
  EXPECT_TRUE(quelto::testing::eventually([this] { return requests("POST", "/config").size() == 2; }));
  EXPECT_EQ(requests("POST", "/config").size(), 2u);
}

TEST_F(RadezerCommands, ConfigurationRepliesThatAreNotConfirmed) {
  start_managed();
  const std::string updates = R"({"updates":{"SHORTCUTS.ENABLED":false}})";
  struct Case {
    const char* name;
    std::string scenario;
    ReplyRecord read;
    ReplyRecord write;
  };
  // Taken from a real read, with one key removed, so that the reply is complete but for that key;
  // ordered_json keeps the child's key order.
  nlohmann::ordered_json partial = nlohmann::json::parse(call("get_radezer_config").json)["values"];
  partial.erase("SHORTCUTS.ABORT.key");
  // Each case sets how /config answers, and gives the reply expected from a read and from a write.
  // Reads and writes word the same failure differently, and a write may still succeed where a read
  // is refused, as the last case shows.
  const Case cases[] = {
      {"not 2xx", R"({"endpoints":{"/config":{"code":500,"body":{"ok":true,"values":{}}}}})",
       error_reply("岚宝配置读取失败"), error_reply("配置保存未获成功确认，请刷新核对，勿重复保存")},
      {"not JSON", R"({"endpoints":{"/config":{"code":200,"body":"<html>busy</html>"}}})",
       error_reply("暂时无法读取岚宝配置，请稍后刷新"), error_reply("保存结果未确认，请先刷新核对，勿重复保存")},
      {"refused with ok false", R"({"endpoints":{"/config":{"code":200,"body":{"ok":false}}}})",
       error_reply("岚宝配置读取失败"), error_reply("配置保存未获成功确认，请刷新核对，勿重复保存")},
      {"a key missing, no restart flag",
       nlohmann::json{{"endpoints", {{"/config", {{"body", {{"ok", true}, {"values", partial}}}}}}}}.dump(),
       error_reply("岚宝配置返回不完整，未启用保存"), ReplyRecord{true, R"({"ok":true,"restart_required":null})"}},
  };
  // The scenario file is rewritten before each case, so each case sees only its own endpoint
  // reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.scenario);
    EXPECT_EQ(call("get_radezer_config"), c.read);
    EXPECT_EQ(call("set_radezer_config", updates), c.write);
  }
  // The child is replaced while the request runs: the reply speaks for another process.
  scenario("{}");
  // Each request now queries the identity three times, and the third query sees a new start time,
  // so the reply cannot be tied to the child that was asked.
  replace_child_ = true;
  EXPECT_EQ(call("set_radezer_config", updates), error_reply("保存结果未确认，请先刷新核对，勿重复保存"));
  EXPECT_EQ(call("get_radezer_config"), error_reply("暂时无法读取岚宝配置，请稍后刷新"));
  replace_child_ = false;
  // The stand-in took the write it was sent: the system never repeats it.
  EXPECT_TRUE(quelto::testing::eventually(
      [this, &cases] { return requests("POST", "/config").size() == std::size(cases) + 1; }));
}

// Every call a page makes to the assistant, made by the back end: it reaches the managed
// child, with the headers the bridge reads, and fails as an unreachable assistant before the
// child runs and once it is stopped.
TEST_F(RadezerCommands, BridgeRequestsReachTheManagedChild) {
  // Before start_managed nothing serves the port, so the relay reports an unreachable assistant.
  EXPECT_EQ(call("send_radezer_bridge_request", R"({"path":"/status"})"), error_reply("无法连接岚宝，请确认岚宝已启动"));
  start_managed();
  const ReplyRecord login = call("send_radezer_bridge_request",
                                 R"({"path":"/attendance-account","body":{"action":"login","username":"u","password":"p"},"timeoutMs":5000})");
  EXPECT_EQ(login, (ReplyRecord{true, R"({"body":{"enabled":false,"ok":true,"space":null,"spaces":[],"user":{"name":"u"}},"isJson":true,"status":200})"}));
  ASSERT_TRUE(quelto::testing::eventually([this] { return requests("POST", "/attendance-account").size() == 1; }));
  const auto posted = requests("POST", "/attendance-account")[0];
  // As with config writes, the relayed body arrives with its keys sorted.
  EXPECT_EQ(posted["body"], R"({"action":"login","password":"p","username":"u"})");
  EXPECT_EQ(header(posted, "Origin"), kShellOrigin);
  EXPECT_EQ(header(posted, "Content-Type"), "application/json");

  EXPECT_EQ(call("send_radezer_bridge_request", R"({"path":"/home-lan/status","timeoutMs":1000})"),
            (ReplyRecord{true, R"({"body":{"enabled":false,"ok":false},"isJson":true,"status":200})"}));
  // A non-2xx status from the child still comes back as a successful command, with the status and
  // body inside it.
  EXPECT_EQ(call("send_radezer_bridge_request", R"({"path":"/home-lan/control","body":{"token":""}})"),
            (ReplyRecord{true, R"({"body":{"error":"家居会话缺失","msg":"家居会话缺失","ok":false},"isJson":true,"status":401})"}));
  // A refused argument never leaves the program.
  const ReplyRecord refused = call("send_radezer_bridge_request", R"({"path":"/cloud-session","method":"PUT","body":{}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("invalid args `method`"), std::string::npos) << refused.json;

  // After a managed stop, the port is free and the relay fails as it did before the start.
  ASSERT_TRUE(runtime_->stop_assistant_process());
  EXPECT_EQ(call("send_radezer_bridge_request", R"({"path":"/cloud-session","body":{"token":"t"}})"),
            error_reply("无法连接岚宝，请确认岚宝已启动"));
  EXPECT_TRUE(requests("POST", "/cloud-session").empty());
  // No relayed request was made with an unverified peer.
  EXPECT_FALSE(logged_part("peer_verified=false"));
}

TEST_F(RadezerCommands, StartRestartAndSwitch) {
  start_managed();
  // Kept so the restart can be shown to replace this pid.
  const auto first = runtime_->query_assistant_process_identity()->value();
  EXPECT_EQ(call("start_radezer"), (ReplyRecord{true, R"("already_running")"}));

  // The restart stops the child through its stop event, pauses 2 s, starts a new one.
  ReplySlot restart;
  // Dispatched without waiting, because the reply only comes after the manual clock has moved.
  dispatcher_->dispatch(json_call(restart, "restart_radezer", "{}"));
  // One waiter means the restart is parked in its pause. The old child is already stopped at that
  // point, so no identity is reported.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_FALSE(runtime_->query_assistant_process_identity()->has_value());
  clock_.advance(2s);
  EXPECT_EQ(restart.wait(), (ReplyRecord{true, R"("restarted")"}));
  const auto second = runtime_->query_assistant_process_identity()->value();
  EXPECT_NE(second.pid, first.pid);
  // The child records its own exit, which shows that it was stopped through its stop event and not
  // left running.
  EXPECT_NE(quelto::testing::read_file(record_ / "events.jsonl")
                .find(R"({"pid":)" + std::to_string(first.pid) + R"(,"event":"exit"})"),
            std::string::npos);
  ASSERT_TRUE(quelto::testing::eventually([this] { return answering(); }));

  // Off: saved, capsule synced, the child asked to exit and gone from the port.
  EXPECT_EQ(call("set_radezer_enabled", R"({"enabled":false})"), (ReplyRecord{true, "false"}));
  EXPECT_EQ(power_file(), "false");
  EXPECT_EQ(syncs_.load(), 1);
  EXPECT_FALSE(answering());
  EXPECT_EQ(call("start_radezer"), error_reply("岚宝 AI 已关闭，请先打开运行开关"));
  EXPECT_EQ(call("restart_radezer"), error_reply("岚宝 AI 已关闭，请先打开运行开关"));
  // The window policy reads runtime power, so the config read is refused by the window check
  // before any identity or port check.
  EXPECT_EQ(call("get_radezer_config"), error_reply("当前窗口不可读取岚宝配置"));

  // On again: a new child.
  EXPECT_EQ(call("set_radezer_enabled", R"({"enabled":true})"), (ReplyRecord{true, "true"}));
  EXPECT_EQ(power_file(), "true");
  EXPECT_EQ(syncs_.load(), 2);
  ASSERT_TRUE(runtime_->query_assistant_process_identity()->has_value());
  EXPECT_NE(runtime_->query_assistant_process_identity()->value().pid, second.pid);
  // enabled must be a JSON boolean; the string "yes" fails decoding.
  EXPECT_FALSE(call("set_radezer_enabled", R"({"enabled":"yes"})").ok);
}

TEST_F(RadezerCommands, ForeignAssistantKeepsThePort) {
  // An assistant this application did not start serves the bridge.
  winport::DetachedProcessRequest foreign;
  foreign.application = QUELTO_STAND_IN_ASSISTANT;
  foreign.environment = {"QUELTO_STAND_IN_RECORD_DIR=" + record_.string()};
  // Started directly, not through the runtime, so the runtime holds no identity for it. Its pid is
  // still recorded so that TearDown kills it.
  auto started = winport::create_kept_process(foreign);
  ASSERT_TRUE(started);
  {
    std::lock_guard g(m_);
    started_.push_back(static_cast<pid_t>(started->pid()));
  }
  ASSERT_TRUE(quelto::testing::eventually([this] { return answering(); }));

  // The answering port alone makes start report "already_running", without spawning a child.
  EXPECT_EQ(call("start_radezer"), (ReplyRecord{true, R"("already_running")"}));
  EXPECT_FALSE(runtime_->query_assistant_process_identity()->has_value());
  // Not ours: its configuration is neither read nor written.
  EXPECT_EQ(call("get_radezer_config"), error_reply("暂时无法读取岚宝配置，请稍后刷新"));
  EXPECT_EQ(call("set_radezer_config", R"({"updates":{"SHORTCUTS.ENABLED":false}})"),
            error_reply("保存结果未确认，请先刷新核对，勿重复保存"));
  EXPECT_TRUE(requests("GET", "/config").empty());
  EXPECT_TRUE(requests("POST", "/config").empty());

  // Switching off saves the switch, stops nothing of ours, and says the port is still served.
  EXPECT_EQ(call("set_radezer_enabled", R"({"enabled":false})"), error_reply("岚宝尚未退出，请稍后再次关闭"));
  EXPECT_EQ(power_file(), "false");
  EXPECT_FALSE(runtime_->power_on());
  EXPECT_TRUE(answering());
  auto exited = started->has_exited();
  ASSERT_TRUE(exited);
  EXPECT_FALSE(*exited);
}

}  // namespace
}  // namespace quelto::app::commands
