// Feature modules switched by a request dropped into the shared folder, as the assistant
// drops it (a voice settings change): the components downloaded from the local component
// server, the switches saved, the capsule files synchronised, the assistant started (the
// stand-in, carried by the "ai" component), the computer-control client stopped and its
// bridge restored, each in its turn; the front end told; a change refused while the
// assistant is being updated; and a VOX3 request, which ends at its second component: the
// catalogue has none of that name.
//
// The assistant serves the session's own bridge port (Session::bridge_port()).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

using quelto::testing::eventually;

// The stop-all script of the computer-control client, by its exact text.
constexpr std::string_view kClientStopScript =
    "Get-CimInstance Win32_Process -Filter \"Name='pythonw.exe' or Name='python.exe'\" | Where-Object { "
    "$_.ExecutablePath -like '*radezer_mcp_desktop_client*' } | ForEach-Object { Stop-Process -Id $_.ProcessId "
    "-Force }";
// The source family of the build's "ai" component, which a source patch names as its base.
constexpr const char* kModuleChangeAiSourceBase = "7863b8a11276215d08b87b60ddf56b0499ce392220d4b031da3ac6c5fd9b7c1c";

std::int64_t module_change_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ModuleChangeRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The computer-control client with the stub interpreter and an access point, so that a
    // restore starts a bridge.
    fs::create_directories(client_ / "mcp_mini_venv" / "Scripts");
    fs::copy_file(QUELTO_MCP_CLIENT_STUB, client_ / "mcp_mini_venv" / "Scripts" / "pythonw.exe");
    std::ofstream(client_ / "mcp_pipe.py") << "# the bridge\n";
    std::ofstream(client_ / "backend_server.py") << "# the background service\n";
    std::ofstream(client_ / "client_config.json") << R"({"MCP_WSS":"wss://access.example/mcp"})";
    fs::create_directories(record_);
    fs::create_directories(session_.config_dir());
    std::ofstream(session_.config_dir() / "feature-modules.json") << R"({"input_controls":true})";

    LaunchOptions options = with_server(server_);
    options.env["QUELTO_TEST_MCP_CLIENT_DIR"] = client_.string();
    options.env["QUELTO_STAND_IN_RECORD_DIR"] = record_.string();
    app_ = std::make_unique<Process>(session_, options);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::is_directory(shared_); }));
    events_ = open_main_events(*app_);
    ASSERT_TRUE(events_);
  }
  void TearDown() override {
    events_.reset();
    if (app_) {
      EXPECT_EQ(app_->quit_from_tray(), 0);
    }
    // Whatever a failed test left running would hold the port or the folder.
    for (pid_t pid : bridge_pids()) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
    for (const Json& start : json_lines(record_ / "starts.jsonl")) {
      const auto pid = static_cast<pid_t>(start.value("pid", 0L));
      if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
    }
  }

  // Switches `module` by request, as the assistant asks for it; the reply.
  Json switch_module(const std::string& id, const std::string& module, bool enabled) {
    const Json body = {{"id", id},       {"op", "software_control"}, {"action", "modules_set"},
                       {"module", module}, {"enabled", enabled},      {"expires_at", module_change_unix_now() + 20}};
    const fs::path temp = shared_ / "request.writing";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << body.dump();
    fs::rename(temp, shared_ / "button-map-request.json");
    std::optional<Json> reply;
    eventually([&] {
      Json parsed = Json::parse(read_text(shared_ / "button-map-response.json"), nullptr, false);
      if (parsed.is_discarded() || parsed.value("id", std::string()) != id) return false;
      reply = std::move(parsed);
      return true;
    });
    EXPECT_TRUE(reply) << "no reply to " << id;
    return reply.value_or(Json());
  }

  // The messages of this run from the `from`-th on.
  std::vector<std::string> messages_since(std::size_t from) const {
    std::vector<std::string> all = app_->messages();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // Where in `messages` the first one starting with `prefix` is; npos when none does.
  static std::size_t index_of(const std::vector<std::string>& messages, std::string_view prefix) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].starts_with(prefix)) return i;
    }
    return std::string::npos;
  }
  // The same for a message equal to `message`.
  static std::size_t index_of_exact(const std::vector<std::string>& messages, std::string_view message) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i] == message) return i;
    }
    return std::string::npos;
  }

  // The PowerShell starts' scripts (the last argument) and piped inputs, in order.
  std::vector<std::string> powershell_scripts() const {
    std::vector<std::string> out;
    const Json runs = app_->control({{"op", "powershell.runs"}});
    for (const Json& run : runs["runs"]) {
      if (!run["arguments"].empty()) out.push_back(run["arguments"].back().get<std::string>());
    }
    return out;
  }
  // How many of the PowerShell starts from the `from`-th on ran the client's stop-all script.
  std::size_t stop_scripts_since(std::size_t from) const {
    const std::vector<std::string> scripts = powershell_scripts();
    std::size_t n = 0;
    for (std::size_t i = from; i < scripts.size(); ++i) n += scripts[i] == kClientStopScript ? 1 : 0;
    return n;
  }
  // The component ids the installer was asked for, in order.
  std::vector<std::string> installer_ids() const {
    std::vector<std::string> out;
    const Json runs = app_->control({{"op", "powershell.runs"}});
    for (const Json& run : runs["runs"]) {
      const Json request = Json::parse(run.value("input", std::string()), nullptr, false);
      if (request.is_object() && request.contains("id")) out.push_back(request["id"].get<std::string>());
    }
    return out;
  }
  // The bridges the stub interpreter ran ("<pid> <script>" lines of its runs.log).
  std::vector<pid_t> bridge_pids() const {
    std::vector<pid_t> out;
    std::istringstream lines(read_text(client_ / "runs.log"));
    pid_t pid = 0;
    std::string script;
    while (lines >> pid >> script) {
      if (script == "mcp_pipe.py") out.push_back(pid);
    }
    return out;
  }
  static bool running(pid_t pid) {
    std::error_code ec;
    (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec;
  }
  std::vector<Json> stand_in_events() const { return json_lines(record_ / "events.jsonl"); }
  long serving_stand_in(std::size_t nth = 1) const {
    long pid = 0;
    eventually([&] {
      std::size_t seen = 0;
      for (const Json& e : stand_in_events()) {
        if (e.value("event", "") == "serving" && ++seen == nth) pid = e.value("pid", 0L);
      }
      return pid != 0;
    });
    return pid;
  }
  fs::path assistant_sources() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(session_.local() / "Mivora" / "components", ec)) {
      if (e.path().filename().string().starts_with("ai-")) return e.path() / "radezer" / "app" / "src";
    }
    return {};
  }

  Session session_;
  ComponentServer server_{session_, "ok"};
  fs::path client_ = session_.dir() / "opt" / "radezer_mcp_desktop_client";
  fs::path record_ = session_.dir() / "stand-in";
  fs::path shared_ = session_.local() / "Mivora" / "shared";
  std::unique_ptr<Process> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(ModuleChangeRequests, TheStepsRunInTheirOrderAndTheFrontEndIsTold) {
  const fs::path display = shared_ / "ai-capsule-display.json";
  ASSERT_TRUE(eventually([&] { return !read_text(display).empty(); }));
  const std::string display_before = read_text(display);
  // The capsule file is rewritten by the change: its old copy goes, the sync writes it again.
  fs::remove(display);

  // The assistant on: its component downloaded, the switch saved, the capsule files written,
  // the assistant started.
  std::size_t mark = app_->messages().size();
  Json r = switch_module("on-1", "radezer", true);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["modules"]["radezer"], true) << r.dump();
  EXPECT_EQ(r["data"]["modules"]["mcp"], false) << r.dump();
  EXPECT_EQ(read_text(display), display_before);
  EXPECT_EQ(Json::parse(read_text(session_.config_dir() / "feature-modules.json"))["radezer"], true);
  ASSERT_NE(serving_stand_in(), 0) << "the session's bridge port is held by another program";
  std::vector<std::string> steps = messages_since(mark);
  const std::size_t downloaded = index_of(steps, "optional_component id=ai installed=true");
  const std::size_t saved = index_of(steps, "feature_modules phase=saved ai=true");
  // The launch's own line (the start-up's declined autostart line carries more after it).
  const std::size_t started = index_of_exact(steps, "radezer_autostart phase=completed terminal_result=passed");
  ASSERT_NE(downloaded, std::string::npos);
  ASSERT_NE(saved, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(downloaded, saved);
  EXPECT_LT(saved, started);
  EXPECT_EQ(installer_ids(), std::vector<std::string>{"ai"});
  EXPECT_TRUE(events_->wait_for_count("event: mivora-modules-changed", 1)) << events_->text();
  EXPECT_NE(events_->text().find("\"radezer\":true"), std::string::npos);

  // The computer control on: the component is there already, the bridge is restored after
  // the save.
  mark = app_->messages().size();
  r = switch_module("on-2", "mcp", true);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["modules"]["mcp"], true) << r.dump();
  steps = messages_since(mark);
  const std::size_t saved_on = index_of(steps, "feature_modules phase=saved ai=true");
  const std::size_t restored = index_of(steps, "mcp_bridge phase=restore result=started_or_running");
  ASSERT_NE(saved_on, std::string::npos);
  ASSERT_NE(restored, std::string::npos);
  EXPECT_LT(saved_on, restored);
  EXPECT_NE(steps[saved_on].find(" pc=true"), std::string::npos) << steps[saved_on];
  EXPECT_EQ(index_of(steps, "optional_component"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return bridge_pids().size() == 1; }));
  const pid_t bridge = bridge_pids()[0];
  EXPECT_TRUE(events_->wait_for_count("event: mivora-modules-changed", 2));

  // Off again while the capsule file cannot be written: saved, then the sync fails and the
  // client is left alone, since its stop comes after the sync.
  fs::remove(display);
  fs::create_directories(display / "blocked");
  const std::size_t scripts_before = powershell_scripts().size();
  mark = app_->messages().size();
  r = switch_module("off-1", "mcp", false);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "无法同步字幕显示设置") << r.dump();
  steps = messages_since(mark);
  ASSERT_NE(index_of(steps, "feature_modules phase=saved ai=true"), std::string::npos);
  EXPECT_NE(steps[index_of(steps, "feature_modules phase=saved ai=true")].find(" pc=false"), std::string::npos);
  EXPECT_EQ(stop_scripts_since(scripts_before), 0u);
  EXPECT_TRUE(running(bridge));
  // A failed change tells the front end nothing.
  EXPECT_EQ(events_->count("event: mivora-modules-changed"), 2u);

  // With the file writable again: on (the bridge is restored: it runs already), then off,
  // which stops every client process by the script's exact text.
  fs::remove_all(display);
  r = switch_module("on-3", "mcp", true);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(bridge_pids().size(), 1u);
  const std::size_t scripts_on = powershell_scripts().size();
  r = switch_module("off-2", "mcp", false);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["modules"]["mcp"], false) << r.dump();
  EXPECT_EQ(stop_scripts_since(scripts_on), 1u);
  EXPECT_TRUE(eventually([&] { return !running(bridge); }));
  EXPECT_TRUE(events_->wait_for_count("event: mivora-modules-changed", 4));
  // The assistant stays: only its own switch stops it, and a request may not switch it off.
  r = switch_module("off-3", "radezer", false);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(Json::parse(read_text(session_.config_dir() / "feature-modules.json"))["radezer"], true);
}

TEST_F(ModuleChangeRequests, AVox3RequestDownloadsItsComponentsAndAnUpdateRefusesChanges) {
  // VOX3: "remote" is downloaded first; the catalogue has no "vox3" component, so its job
  // ends the change with its text and nothing is saved.
  const std::string modules_file = read_text(session_.config_dir() / "feature-modules.json");
  std::size_t mark = app_->messages().size();
  Json r = switch_module("vox3", "vox3", true);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "未知组件") << r.dump();
  EXPECT_EQ(installer_ids(), std::vector<std::string>{"remote"});
  EXPECT_NE(index_of(messages_since(mark), "optional_component id=remote installed=true"), std::string::npos);
  EXPECT_EQ(index_of(messages_since(mark), "feature_modules phase=saved"), std::string::npos);
  EXPECT_EQ(read_text(session_.config_dir() / "feature-modules.json"), modules_file);
  EXPECT_EQ(events_->count("event: mivora-modules-changed"), 0u);

  // The assistant on and serving; then a source update whose old assistant takes its time to
  // exit once asked.
  r = switch_module("ai", "radezer", true);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["modules"]["vox3"], false) << r.dump();
  const long first = serving_stand_in();
  ASSERT_NE(first, 0) << "the session's bridge port is held by another program";
  const fs::path src = assistant_sources();
  ASSERT_TRUE(fs::is_directory(src));
  const std::string revision_text = read_text(src / ".mivora-patch-revision");
  const std::uint64_t installed = revision_text.empty() ? 0 : std::stoull(revision_text);
  const fs::path next = session_.fresh_path("next-src");
  fs::copy(src, next, fs::copy_options::recursive);
  fs::remove(next / ".mivora-patch-revision");
  std::ofstream(next / "core" / "ota.py", std::ios::binary | std::ios::trunc) << "# next\n";
  const fs::path patch = session_.fresh_path("patch", ".json");
  ASSERT_EQ(run_to_end(session_, QUELTO_PACK_COMPONENT,
                       {"patch", patch.string(), std::string(QUELTO_BUILD_DIR) + "/package-key/signing.key",
                        kModuleChangeAiSourceBase, std::to_string(installed + 1), next.string(), src.string()}),
            0);
  std::ofstream(record_ / "scenario.json") << Json{{"exitDelayMs", 6000}}.dump();

  HttpReply updated;
  std::thread update([&] { updated = app_->invoke("apply_radezer_patch", {{"envelope", read_text(patch)}}); });
  const bool stopping = eventually([&] {
    for (const Json& e : stand_in_events()) {
      if (e.value("pid", 0L) == first && e.value("event", "") == "stop_event_set") return true;
    }
    return false;
  });
  if (stopping) {
    // Refused before anything is saved.
    const std::string modules_before = read_text(session_.config_dir() / "feature-modules.json");
    mark = app_->messages().size();
    r = switch_module("during-update", "mcp", true);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], "岚宝正在更新，请稍后重试") << r.dump();
    EXPECT_EQ(read_text(session_.config_dir() / "feature-modules.json"), modules_before);
    EXPECT_EQ(index_of(messages_since(mark), "feature_modules phase=saved"), std::string::npos);
    EXPECT_TRUE(bridge_pids().empty());
  }
  update.join();
  ASSERT_TRUE(stopping) << "the update never asked the assistant to exit";
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json(), "岚宝已更新并自动重启");

  // Once the update is over the same change goes through.
  std::ofstream(record_ / "scenario.json", std::ios::trunc) << "{}";
  r = switch_module("after-update", "mcp", true);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(eventually([&] { return bridge_pids().size() == 1; }));
  EXPECT_TRUE(events_->wait_for_count("event: mivora-modules-changed", 2));
}

}  // namespace
}  // namespace quelto::blackbox
