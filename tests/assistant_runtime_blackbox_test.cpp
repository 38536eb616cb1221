// The assistant runtime end to end: the "ai" component installed from the local component
// server carries the stand-in assistant as its interpreter, which the real binary starts,
// asks for its status, chats with, hands voice to and stops. The stand-in records its start
// and every request in a folder of the test's; its scenario file says how it behaves.
//
// The stand-in serves the session's own bridge port (Session::bridge_port()), which the
// application of that session uses too: the suites run beside any other run on the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

using namespace std::chrono_literals;

// A session whose "ai" component is installed (by a first run, from the component server),
// and the stand-in's record folder with the scenario the next runs' stand-in follows.
// The names of the last `count` variables of a start record's environment.
std::vector<std::string> last_names(const Json& environment, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = environment.size() - count; i < environment.size(); ++i) {
    names.push_back(environment[i][0].get<std::string>());
  }
  return names;
}

std::string variable(const Json& environment, std::string_view name) {
  std::string value;
  for (const Json& entry : environment) {
    if (entry[0] == name) value = entry[1].get<std::string>();
  }
  return value;
}

TEST(AssistantStart, AutostartRunsTheStandInWithItsCommandAndTheTrayQuitEndsItThroughItsEvent) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const long pid = s.wait_serving();
  ASSERT_NE(pid, 0) << ::testing::PrintToString(app.messages());
  EXPECT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));

  // The command: its arguments, its folder and the fifteen variables, in order, last.
  const Json start = Json::parse(read_text(s.record() / ("start-" + std::to_string(pid) + ".json")));
  const fs::path radezer = fs::canonical(s.radezer());
  EXPECT_EQ(start["arguments"], Json::array({(s.radezer() / "runtime" / "pythonw.exe").string(), "-E", "-s", "main.py",
                                             "--mode", "gui", "--protocol", "websocket"}));
  EXPECT_EQ(fs::canonical(start["folder"].get<std::string>()), radezer / "app");
  const Json& environment = start["environment"];
  ASSERT_GE(environment.size(), 15u);
  EXPECT_EQ(last_names(environment, 15),
            (std::vector<std::string>{"QT_QUICK_BACKEND", "QT_PLUGIN_PATH", "QML2_IMPORT_PATH", "RADEZER_DISABLE_TRAY",
                                      "RADEZER_EMBEDDED", "MIVORA_MANAGED_EXIT", "MIVORA_DESKTOP_VOICE_CLOUD",
                                      "MIVORA_CONFIG_DIR", "MIVORA_OFFICIAL_BINDING_OWNER", "MIVORA_APP_VERSION",
                                      "MIVORA_LEGACY_AI_CONFIG", "MIVORA_MODULES_FILE", "RADEZER_SUBTITLE_ONLY",
                                      "MIVORA_CAPSULE_OWNER", "RADEZER_SUBTITLE"}));
  EXPECT_EQ(variable(environment, "MIVORA_MANAGED_EXIT"), "1");
  EXPECT_EQ(variable(environment, "MIVORA_CAPSULE_OWNER"), "legacy");
  EXPECT_EQ(fs::path(variable(environment, "MIVORA_CONFIG_DIR")), s.session().config_dir());
  // The owner token is the context file's.
  const Json context = Json::parse(read_text(s.session().config_dir() / "radezer" / "official-binding-context.json"));
  EXPECT_EQ(variable(environment, "MIVORA_OFFICIAL_BINDING_OWNER"), context["owner_nonce"]);
  EXPECT_EQ(context["host_pid"], app.pid());

  // The running child is the one the status speaks of (a reply slower than the bridge's
  // 1.5 s on a loaded machine reads as "unknown" for that one call).
  Json status;
  EXPECT_TRUE(quelto::testing::eventually([&] {
    status = status_of(app);
    return status["phase"] == "ready";
  })) << status.dump();
  EXPECT_TRUE(status["status"].is_object() && status["status"].value("running", false)) << status.dump();

  // A second start of the application is refused by the first; nothing else starts.
  {
    Process second(s.session(), s.options());
    EXPECT_TRUE(second.wait_exit().has_value());
  }
  EXPECT_EQ(s.starts().size(), 1u);

  // The tray's quit sets the child's stop event, and the child is gone with the application.
  EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
  EXPECT_TRUE(s.has_event(pid, "stop_event_set"));
  EXPECT_TRUE(quelto::testing::eventually([&] { return !process_alive(pid); }));
  EXPECT_EQ(s.starts().size(), 1u);
}

TEST(AssistantStop, AStandInThatIgnoresItsEventOutlastsTheStopAndEndsWithTheAppAndItsSubtitleChildIsClosed) {
  struct Case {
    const char* stop_event;
    const char* logged;  // the shutdown's line for the stop
  };
  // The stop waits its full 20 s here, so only the stand-in that ignores its event runs
  // end to end; the one without an event ("当前岚宝没有受管退出入口，已延期，未强杀") is the
  // runtime's unit test.
  const Case cases[] = {
      {"ignored", "radezer_shutdown stop=failed then=killed_with_application reason=岚宝尚未正常退出，未强制停止"}};
  AssistantSession s;
  ASSERT_TRUE(s.install());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_event);
    fs::remove(s.record() / "events.jsonl");
    s.scenario({{"stopEvent", c.stop_event}, {"subtitleChildren", 1}});
    Process app(s.session(), s.options());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    const long pid = s.wait_serving();
    ASSERT_NE(pid, 0) << read_text(s.record() / "events.jsonl") << ::testing::PrintToString(app.messages());
    long child = 0;
    for (const Json& e : s.events()) {
      if (e.value("event", "") == "subtitle_child") child = e.value("child", 0L);
    }
    ASSERT_NE(child, 0);
    ASSERT_TRUE(quelto::testing::eventually([&] {
      const Json windows = app.control({{"op", "windows.list"}});
      return windows.dump().find("岚宝字幕") != std::string::npos;
    })) << app.control({{"op", "windows.list"}}).dump();

    EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
    bool logged = false;
    for (const LogLine& line : app.lines()) logged = logged || line.message == c.logged;
    EXPECT_TRUE(logged) << ::testing::PrintToString(app.messages());
    // The stop closed the legacy subtitle window (its child ends only when asked to close)
    // and gave up without a kill; the assistant then ended with the application.
    EXPECT_TRUE(quelto::testing::eventually([&] { return !process_alive(child); }));
    EXPECT_TRUE(s.has_event(pid, "stop_event_set"));
    EXPECT_TRUE(quelto::testing::eventually([&] { return !process_alive(pid); }));
  }
}

// A listener of the test's own on the bridge port: a foreign program the application must
// not talk to. Counts the connections it was offered.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~ForeignListener() { ::close(fd_); }
  bool listening() const { return listening_; }
  // Takes every pending connection (and closes it); how many there were.
  int take() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(AssistantStatus, ThePhaseFollowsTheChildAndTheBridgePortsOwner) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  struct Case {
    const char* name;
    Json scenario;
    const char* phase;
  };
  const Case cases[] = {
      {"not yet listening", {{"listenDelayMs", 60000}}, "starting"},
      {"ended", {{"crashAfterMs", 0}}, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(s.record() / "events.jsonl");
    s.scenario(c.scenario);
    Process app(s.session(), s.options());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
    Json status;
    EXPECT_TRUE(quelto::testing::eventually([&] {
      status = status_of(app);
      return status["phase"] == c.phase;
    })) << status.dump();
    EXPECT_FALSE(status.contains("status") && !status["status"].is_null()) << status.dump();
    for (const Json& e : s.events()) {
      if (e.value("event", "") == "stop_event_created") {
        // Not listening yet: the child would still hold the port after the quit.
        ::kill(static_cast<pid_t>(e.value("pid", 0L)), SIGKILL);
      }
    }
    app.kill();
  }

  // A foreign program holds the port: the stand-in cannot serve, and the status asks the
  // foreign listener nothing.
  fs::remove(s.record() / "events.jsonl");
  s.scenario(Json::object());
  ForeignListener foreign(s.session().bridge_port());
  ASSERT_TRUE(foreign.listening());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(quelto::testing::eventually([&] {
    for (const Json& e : s.events()) {
      if (e.value("event", "") == "port_taken") return true;
    }
    return false;
  })) << read_text(s.record() / "events.jsonl");
  (void)foreign.take();  // the launch's own probe
  for (int i = 0; i < 3; ++i) {
    const Json status = status_of(app);
    EXPECT_EQ(status["phase"], "unknown") << status.dump();
  }
  EXPECT_EQ(foreign.take(), 0);
}

// The ai component's source base, which every assistant source patch names.
constexpr const char* kAiSourceBase = "7863b8a11276215d08b87b60ddf56b0499ce392220d4b031da3ac6c5fd9b7c1c";

// A signed source patch, made by the packer with the build's key, that changes one file of
// the installed sources and brings them to `revision`.
std::string signed_source_patch(AssistantSession& s, const fs::path& src, std::uint64_t revision,
                                const std::string& file, const std::string& content) {
  const fs::path next = s.session().fresh_path("next-src");
  fs::copy(src, next, fs::copy_options::recursive);
  fs::remove(next / ".mivora-patch-revision");
  std::ofstream(next / file, std::ios::binary | std::ios::trunc) << content;
  const fs::path out = s.session().fresh_path("patch", ".json");
  const int status = run_to_end(s.session(), QUELTO_PACK_COMPONENT,
                                {"patch", out.string(), std::string(QUELTO_BUILD_DIR) + "/package-key/signing.key",
                                 kAiSourceBase, std::to_string(revision), next.string(), src.string()});
  EXPECT_EQ(status, 0);
  return read_text(out);
}

TEST(AssistantSourceUpdate, APatchSwapsTheSourcesAndRestartsTheStandInOnThem) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const long first = s.wait_serving();
  ASSERT_NE(first, 0);
  const fs::path src = s.radezer() / "app" / "src";
  ASSERT_TRUE(fs::is_directory(src));
  const std::string revision_text = read_text(src / ".mivora-patch-revision");
  const std::uint64_t installed = revision_text.empty() ? 0 : std::stoull(revision_text);

  // The same revision again: nothing to do, nothing stopped.
  const std::string same = signed_source_patch(s, src, installed, "core/ota.py", "# same\n");
  HttpReply reply = app.invoke("apply_radezer_patch", {{"envelope", same}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), "岚宝组件已是最新");

  // The stand-in speaking, not in standby: refused before anything changes.
  s.scenario({{"endpoints", {{"/status", {{"body", {{"running", true}, {"state", "speaking"}}}}}}}});
  const std::string next = signed_source_patch(s, src, installed + 1, "core/ota.py", "# next\n");
  reply = app.invoke("apply_radezer_patch", {{"envelope", next}});
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(reply.json(), "岚宝当前未处于待命状态，请稍后重试");
  EXPECT_NE(read_text(src / "core" / "ota.py"), "# next\n");

  // In standby: updated, the old child ended through its event, a new one serves.
  s.scenario(Json::object());
  reply = app.invoke("apply_radezer_patch", {{"envelope", next}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), "岚宝已更新并自动重启");
  EXPECT_EQ(read_text(src / "core" / "ota.py"), "# next\n");
  EXPECT_EQ(read_text(src / ".mivora-patch-revision").substr(0, std::to_string(installed + 1).size()),
            std::to_string(installed + 1));
  EXPECT_FALSE(fs::exists(s.radezer() / "app" / ".mivora-src-update"));
  EXPECT_TRUE(s.has_event(first, "stop_event_set"));
  EXPECT_EQ(s.starts().size(), 2u);
  EXPECT_TRUE(quelto::testing::eventually([&] { return status_of(app)["phase"] == "ready"; }));

  // A package signed with another key is refused as it comes.
  reply = app.invoke("apply_radezer_patch", {{"envelope", R"({"payload":"AAAA","signature":"AAAA"})"}});
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(reply.json(), "岚宝更新包签名或格式无效");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(AssistantBinding, OnlyTheLiveChildsRequestIsOfferedAndShownInTheStatus) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  s.scenario({{"bindingRequest", Json::object()}});
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The signed-in account's hint, before the autostart, so the child's request names it.
  const std::string hint = "0123456789abcdef";
  HttpReply reply = app.invoke("set_official_binding_context", {{"context", {{"account_hint", hint}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path folder = s.session().config_dir() / "radezer";
  const Json context = Json::parse(read_text(folder / "official-binding-context.json"));
  EXPECT_EQ(context["account_hint"], hint);

  const long pid = s.wait_serving();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(quelto::testing::eventually([&] { return s.has_event(pid, "binding_request_written"); }));
  const fs::path request_file = folder / "official-binding-request.json";
  const Json request = Json::parse(read_text(request_file));
  EXPECT_EQ(request["owner_nonce"], context["owner_nonce"]);

  reply = app.invoke("get_official_binding_request");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["request_id"], request["request_id"]);
  EXPECT_EQ(reply.json()["ticket"], request["ticket"]);
  Json status = status_of(app);
  EXPECT_EQ(status["official_binding"]["state"], "pending_manual_binding") << status.dump();
  EXPECT_EQ(status["official_binding"]["request_id"], request["request_id"]) << status.dump();

  // The same request naming another process, another run's token or another start time
  // is not this child's: nothing is offered and the status is idle.
  struct Change {
    const char* key;
    Json value;
  };
  const Change changes[] = {{"pid", pid + 1},
                            {"owner_nonce", std::string(32, '0')},
                            {"created", request["created"].get<std::uint64_t>() + 10000000}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.key);
    Json changed = request;
    changed[c.key] = c.value;
    std::ofstream(request_file, std::ios::trunc) << changed.dump();
    reply = app.invoke("get_official_binding_request");
    EXPECT_EQ(reply.status, 422) << reply.body;
    EXPECT_EQ(reply.json(), "OFFICIAL_BINDING_NO_REQUEST");
    status = status_of(app);
    EXPECT_EQ(status["official_binding"], Json({{"provider", "official"}, {"state", "idle"}})) << status.dump();
  }
  // Another window may not ask.
  std::ofstream(request_file, std::ios::trunc) << request.dump();
  reply = app.invoke("get_official_binding_request", Json::object(), "capture");
  EXPECT_NE(reply.status, 200) << reply.body;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(AssistantChat, ChatGoesToTheChildAndItsRefusalIsShownWithItsStatus) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_NE(s.wait_serving(), 0);

  HttpReply reply = app.invoke("send_radezer_chat", {{"text", "  今天天气怎么样 "}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), "ok");
  Json chat;
  for (const Json& r : s.requests()) {
    if (r["path"] == "/chat") chat = r;
  }
  ASSERT_FALSE(chat.is_null());
  EXPECT_EQ(chat["method"], "POST");
  EXPECT_EQ(Json::parse(chat["body"].get<std::string>()), Json({{"text", "今天天气怎么样"}}));

  s.scenario({{"endpoints", {{"/chat", {{"code", 503}}}}}});
  reply = app.invoke("send_radezer_chat", {{"text", "你好"}});
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_NE(reply.json().get<std::string>().find("503 Service Unavailable"), std::string::npos) << reply.body;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// The keys the foreground application got since the last read, as "down N" / "up N".
std::vector<std::string> typed_keys(const Process& app) {
  std::vector<std::string> keys;
  const Json typed = app.control({{"op", "typed.read"}});
  for (const Json& e : typed["events"]) {
    if (e["type"] != "key") continue;
    keys.push_back(std::string(e["up"].get<bool>() ? "up " : "down ") + std::to_string(e["key"].get<int>()));
  }
  return keys;
}

std::vector<Json> requests_to(const AssistantSession& s, std::string_view path) {
  std::vector<Json> found;
  for (const Json& r : s.requests()) {
    if (r["path"] == path) found.push_back(r);
  }
  return found;
}

// The subtitle switch is the managed child's to hear, and it hears it with the front end's
// origin, which its bridge admits the application by.
TEST(AssistantSubtitle, TheSwitchReachesTheChildWithTheFrontEndsOrigin) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_NE(s.wait_serving(), 0);
  const std::optional<Endpoint> endpoint = app.endpoint();
  ASSERT_TRUE(endpoint);

  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    const std::size_t before = requests_to(s, "/subtitle").size();
    const HttpReply reply = app.invoke("set_subtitle_enabled", {{"enabled", enabled}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), enabled);
    // The child records a request once it has answered it.
    ASSERT_TRUE(quelto::testing::eventually([&] { return requests_to(s, "/subtitle").size() == before + 1; }))
        << read_text(s.record() / "requests.jsonl");
    const Json told = requests_to(s, "/subtitle").back();
    EXPECT_EQ(told["method"], "POST");
    EXPECT_EQ(Json::parse(told["body"].get<std::string>()), Json({{"enabled", enabled}}));
    const Json& headers = told["headers"];
    EXPECT_TRUE(std::find(headers.begin(), headers.end(), Json::array({"Origin", endpoint->origin})) != headers.end())
        << told.dump();
  }
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// How many connections to the child carried a request starting with `line`, by their raw bytes
// (kept as they arrive, before the request is answered).
std::size_t raw_requests(const AssistantSession& s, std::string_view line) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.record(), ec)) {
    if (e.path().filename().string().starts_with("raw-") && read_text(e.path()).starts_with(line)) ++n;
  }
  return n;
}

// The main window's new page reports its load, once, as a page does. Whether the old page's
// stream ended before (page.reset()) or ends after, the shell counts the old page gone.
::testing::AssertionResult report_main_page_start(const Process& app) {
  const auto endpoint = app.endpoint();
  if (!endpoint) return ::testing::AssertionFailure() << "no endpoint";
  const Json body = {{"stage", "started"}, {"url", endpoint->origin + "/index.html"}};
  const int status = app.post("/ipc/page-load", app.window_headers("main"), body.dump()).status;
  if (status != 204) return ::testing::AssertionFailure() << "page load: " << status;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult reload_main_page(const Process& app) {
  if (auto reported = report_main_page_start(app); !reported) return reported;
  if (!app.wait_for_message("shell event=page_gone label=main reason=new_page")) {
    return ::testing::AssertionFailure() << "the old page was not counted gone";
  }
  return ::testing::AssertionSuccess();
}

// A page's bridge requests wait on the child without holding back any other command; when
// the page that made them goes, they end with it, and the relay takes new ones in their place.
TEST(AssistantBridgeRelay, CallsThatHangHoldNoOtherCommandAndEndWithTheirPage) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_NE(s.wait_serving(), 0);
  ASSERT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
  // From here the child takes this endpoint's requests and never answers them.
  s.scenario({{"endpoints", {{"/home-lan/status", {{"delayMs", 600000}}}}}});
  // The calls' own time limit is the longest a page may set: none of them ends by it here.
  const Json hanging = {{"path", "/home-lan/status"}, {"method", "GET"}, {"timeoutMs", 600000}};
  const std::string request_line = "GET /home-lan/status HTTP/1.1\r\n";
  const std::string unreachable = R"(","ok":false,"error":"无法连接岚宝，请确认岚宝已启动"})";
  const std::string busy = "岚宝请求过多，请稍后重试";

  auto page = open_main_events(app);
  ASSERT_TRUE(page);
  std::vector<std::string> calls;
  for (int i = 0; i < 20; ++i) {
    const HttpReply started = app.invoke_async("send_radezer_bridge_request", hanging);
    ASSERT_EQ(started.status, 202) << started.body;
    calls.push_back(started.json()["callId"].get<std::string>());
  }
  ASSERT_TRUE(quelto::testing::eventually([&] { return raw_requests(s, request_line) == 20; }))
      << raw_requests(s, request_line);

  // Meanwhile other commands answer, a native dialog's among them.
  const HttpReply audio = app.invoke("get_audio_snapshot");
  EXPECT_EQ(audio.status, 200) << audio.body;
  const fs::path file = s.session().fresh_path("mappings", ".json");
  ASSERT_EQ(app.control_until_ok({{"op", "dialog.answer"}, {"path", file.string()}})["ok"], true);
  const HttpReply exported = app.invoke("export_button_mapping_configuration");
  EXPECT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body, "true");
  EXPECT_TRUE(fs::exists(file));
  // ... while the twenty are still unanswered.
  for (const std::string& id : calls) EXPECT_EQ(page->text().find(id), std::string::npos) << page->text();

  // The page goes (its event stream closes, and a new page of the window loads): its calls
  // end, and their answers wait for the window's next page.
  page.reset();
  ASSERT_TRUE(reload_main_page(app));
  auto next = open_main_events(app);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->wait_for_count(unreachable, calls.size())) << next->text();
  for (const std::string& id : calls) {
    EXPECT_NE(next->text().find("{\"callId\":\"" + id + unreachable), std::string::npos) << next->text();
  }

  // The relay takes new calls in their place: as many as it takes at once, and then no more.
  std::vector<std::string> more;
  for (int i = 0; i < 32; ++i) {
    const HttpReply started = app.invoke_async("send_radezer_bridge_request", hanging);
    ASSERT_EQ(started.status, 202) << started.body;
    more.push_back(started.json()["callId"].get<std::string>());
  }
  ASSERT_TRUE(quelto::testing::eventually([&] { return raw_requests(s, request_line) == 20 + 32; }))
      << raw_requests(s, request_line);
  const HttpReply refused = app.invoke("send_radezer_bridge_request", hanging);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.json(), busy);
  for (const std::string& id : more) EXPECT_EQ(next->text().find(id), std::string::npos) << next->text();
  EXPECT_EQ(raw_requests(s, request_line), 20u + 32u);
  EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
}

// A navigation in the same tab reports the new page's start before the old page unloads:
// the old page's stream is still open when the start comes. Its calls end once that stream
// ends, with no grace waited for, and their answers wait for the new page.
TEST(AssistantBridgeRelay, CallsEndWithTheirPageWhenTheNextPageStartedBeforeItsStreamEnded) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_NE(s.wait_serving(), 0);
  ASSERT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
  s.scenario({{"endpoints", {{"/home-lan/status", {{"delayMs", 600000}}}}}});
  const Json hanging = {{"path", "/home-lan/status"}, {"method", "GET"}, {"timeoutMs", 600000}};
  const std::string request_line = "GET /home-lan/status HTTP/1.1\r\n";
  const std::string unreachable = R"(","ok":false,"error":"无法连接岚宝，请确认岚宝已启动"})";

  auto page = open_main_events(app);
  ASSERT_TRUE(page);
  const HttpReply started = app.invoke_async("send_radezer_bridge_request", hanging);
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = started.json()["callId"].get<std::string>();
  ASSERT_TRUE(quelto::testing::eventually([&] { return raw_requests(s, request_line) == 1; }));

  ASSERT_TRUE(report_main_page_start(app));
  page.reset();
  ASSERT_TRUE(app.wait_for_message("shell event=page_gone label=main reason=new_page"));
  auto next = open_main_events(app);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->wait_for("{\"callId\":\"" + id + unreachable)) << next->text();
  EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
}

// A page's stream ends while the page lives (the front end reconnects a second later): its
// calls go on and answer as usual. Only a window that stays without a stream for the grace
// (10 s) has lost its page; then its calls end, with the unreachable text.
TEST(AssistantBridgeRelay, ACallOutlivesItsPagesStreamReconnectingAndEndsAfterTheGraceWithoutIt) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_NE(s.wait_serving(), 0);
  ASSERT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
  const Json call = {{"path", "/home-lan/status"}, {"method", "GET"}, {"timeoutMs", 600000}};
  const std::string request_line = "GET /home-lan/status HTTP/1.1\r\n";
  const std::string unreachable = R"(","ok":false,"error":"无法连接岚宝，请确认岚宝已启动"})";

  // The child answers after 4 s; the stream drops meanwhile and is back a second later.
  s.scenario({{"endpoints", {{"/home-lan/status", {{"delayMs", 4000}, {"body", {{"lan", "answered"}}}}}}}});
  auto page = open_main_events(app);
  ASSERT_TRUE(page);
  const HttpReply started = app.invoke_async("send_radezer_bridge_request", call);
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string answered_id = started.json()["callId"].get<std::string>();
  ASSERT_TRUE(quelto::testing::eventually([&] { return raw_requests(s, request_line) == 1; }));
  page.reset();
  std::this_thread::sleep_for(1s);
  page = open_main_events(app);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("{\"callId\":\"" + answered_id + "\",\"ok\":true")) << page->text();
  EXPECT_NE(page->text().find(R"("lan":"answered")"), std::string::npos) << page->text();

  // Now the child never answers, and the page does not come back: the call ends once the
  // grace has passed since the stream ended, and its answer waits for the window's next page.
  s.scenario({{"endpoints", {{"/home-lan/status", {{"delayMs", 600000}}}}}});
  const HttpReply hanging = app.invoke_async("send_radezer_bridge_request", call);
  ASSERT_EQ(hanging.status, 202) << hanging.body;
  const std::string ended_id = hanging.json()["callId"].get<std::string>();
  ASSERT_TRUE(quelto::testing::eventually([&] { return raw_requests(s, request_line) == 2; }));
  const auto dropped = std::chrono::steady_clock::now();
  page.reset();
  ASSERT_TRUE(app.wait_for_message("shell event=page_gone label=main reason=no_stream_within_grace"));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 10s);
  page = open_main_events(app);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("{\"callId\":\"" + ended_id + unreachable)) << page->text();
  EXPECT_EQ(page->count(answered_id), 0u) << "answered twice: " << page->text();
  EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
}

TEST(AssistantVoice, TheRemotesVoiceGoesToTheAssistantUnlessItListensForTyping) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  save_selected_remote(s.session(), default_remote_id());
  LaunchOptions options = s.options();
  options.scenario = R"({"foreground": {"exe": "C:\\Windows\\notepad.exe", "title": "无标题 - 记事本", "class": "Notepad"}})";
  s.scenario({{"listenMode", "conversation"}});
  Process app(s.session(), options);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));
  ASSERT_NE(s.wait_serving(), 0) << [&] {
    std::string text = read_text(s.record() / "events.jsonl");
    for (const std::string& m : app.messages()) {
      if (m.find("radezer") != std::string::npos) text += m + "\n";
    }
    return text;
  }();
  ASSERT_NO_FATAL_FAILURE(focus_notepad(app));

  const std::string skip = "voice_session mode=radezer action=skip_chord reason=direct_audio";
  const auto press = [&] {
    return app.control({{"op", "remote.voice"}, {"remote", "rc1"}, {"ms", 800}, {"toneHz", 440}})["ok"] == true;
  };
  // Listening for a conversation: the voice is handed over raw, the assistant interrupted,
  // and no chord reaches notepad.
  ASSERT_TRUE(press());
  ASSERT_TRUE(app.wait_for_message(skip)) << ::testing::PrintToString(app.messages());
  ASSERT_TRUE(quelto::testing::eventually([&] { return requests_to(s, "/remote-voice").size() == 2; }))
      << read_text(s.record() / "requests.jsonl");
  const std::vector<Json> handed = requests_to(s, "/remote-voice");
  EXPECT_EQ(handed[0]["body"], R"({"active":true})");
  EXPECT_EQ(handed[1]["body"], R"({"active":false})");
  ASSERT_EQ(requests_to(s, "/interrupt").size(), 1u);
  EXPECT_EQ(requests_to(s, "/interrupt")[0]["body"], "{}");
  // The raw bytes of the hand-over, exactly as sent.
  bool raw_found = false;
  for (const auto& e : fs::directory_iterator(s.record())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("raw-")) continue;
    raw_found = raw_found || read_text(e.path()) ==
                                 "POST /remote-voice HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 15\r\nConnection: close\r\n\r\n{\"active\":true}";
  }
  EXPECT_TRUE(raw_found);
  for (const std::string& key : typed_keys(app)) {
    EXPECT_TRUE(key.starts_with("up ")) << "a chord key reached notepad: " << key;
  }

  // Listening for typing: the chord as without the assistant.
  s.scenario({{"listenMode", "typing"}});
  ASSERT_TRUE(press());
  ASSERT_TRUE(app.wait_for_message("chord_release result=ok error_domain=none error_code=none reason=released "
                                   "retryable=false"));
  const std::vector<std::string> keys = typed_keys(app);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "down 162"), keys.end()) << ::testing::PrintToString(keys);

  // A reply trickled a byte at a time cannot hold the voice key: the hand-over gives up by
  // its deadline and the press goes on. The whole reply would have said "typing", so the
  // skip line shows the listen mode never arrived; no wall-clock bound is needed for that.
  s.scenario({{"listenMode", "typing"}, {"endpoints", {{"/remote-voice", {{"trickleMs", 400}}}}}});
  const auto lines_before = app.messages().size();
  ASSERT_TRUE(press());
  ASSERT_TRUE(quelto::testing::eventually([&] {
    const auto messages = app.messages();
    for (std::size_t i = lines_before; i < messages.size(); ++i) {
      if (messages[i] == skip) return true;
    }
    return false;
  })) << ::testing::PrintToString(app.messages());
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(AssistantAction, AButtonBoundToAnAssistantActionIsRelayedToTheStandIn) {
  AssistantSession s;
  save_selected_remote(s.session(), default_remote_id());
  const Json ok_cells = {{"single", {{"type", "open_app"}, {"target", "mivora:ai-listen-toggle"}}},
                         {"double", {{"type", "open_app"}, {"target", "mivora:ai-approve"}}},
                         {"long", {{"type", "disabled"}}}};
  save_profile_document(s.session(), "rc001",
                        {{"revision", 1},
                         {"activeScene", "g"},
                         {"locked", true},
                         {"fallbackScene", "g"},
                         {"scenes", {{{"id", "g"}, {"name", "全局"}, {"mappings", {{"enabled", true}, {"actions", {{"ok", ok_cells}}}}}}}},
                         {"rules", Json::array()}});
  ASSERT_TRUE(s.install());
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));
  ASSERT_NE(s.wait_serving(), 0);

  struct Case {
    const char* trigger;
    const char* path;
    Json body;
    const char* line;
  };
  const Case cases[] = {
      {"single", "/listen-mode", {{"mode", "toggle"}}, "ai_work_action action=listen-toggle result=true"},
      {"double", "/ai-work-action", {{"action", "approve"}}, "ai_work_action action=approve result=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const HttpReply reply = app.invoke("test_button_mapping", {{"button", "ok"}, {"trigger", c.trigger}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(app.wait_for_message(c.line)) << ::testing::PrintToString(app.messages());
    const std::vector<Json> sent = requests_to(s, c.path);
    ASSERT_EQ(sent.size(), 1u) << read_text(s.record() / "requests.jsonl");
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), c.body);
  }
  // A refusal of the bridge is the relay's result, logged.
  s.scenario({{"endpoints", {{"/listen-mode", {{"code", 500}}}}}});
  EXPECT_EQ(app.invoke("test_button_mapping", {{"button", "ok"}, {"trigger", "single"}}).status, 200);
  EXPECT_TRUE(app.wait_for_message("ai_work_action action=listen-toggle result=false"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}


namespace alarm_press {

std::string gesture_line(std::string_view button, std::string_view trigger) {
  return "event: button-gesture\ndata: {\"button\":\"" + std::string(button) + "\",\"trigger\":\"" +
         std::string(trigger) + "\"}";
}

// The run's log lines of the alarm worker and the mapping engine, one a line.
std::string alarm_trace(const Process& app) {
  std::string text;
  for (const std::string& m : app.messages()) {
    if (m.starts_with("alarm_confirmation") || m.starts_with("map_")) text += m + "\n";
  }
  return text;
}

// How many of the run's log lines start with `prefix`.
std::size_t message_count(const Process& app, std::string_view prefix) {
  const auto messages = app.messages();
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

}  // namespace alarm_press

// A ringing alarm reported by the managed assistant: the next `ok` press confirms it instead
// of running its gesture (its repeats and its release go with it) and the acknowledgement
// goes to the assistant once; another key keeps its gesture, and once the alarm is
// acknowledged `ok` is itself again.
TEST(AlarmConfirmation, AnOkPressAcknowledgesTheRingingAlarmOnceAndFiresNoGesture) {
  using alarm_press::alarm_trace;
  using alarm_press::message_count;
  using alarm_press::gesture_line;
  AssistantSession s;
  // The alarm worker polls only with automation on (which needs the assistant and the PC tools).
  std::ofstream(s.session().config_dir() / "feature-modules.json", std::ios::trunc)
      << R"({"radezer":true,"mcp":true,"automation":true})";
  save_selected_remote(s.session(), default_remote_id());
  const Json off = {{"type", "disabled"}};
  const Json ok_cells = {{"single", {{"type", "shortcut"}, {"chord", {{"keys", {"f6"}}}}}},
                         {"double", off},
                         {"long", {{"type", "shortcut"}, {"chord", {{"keys", {"f8"}}}}}}};
  const Json up_cells = {{"single", {{"type", "shortcut"}, {"chord", {{"keys", {"f7"}}}}}}, {"double", off}, {"long", off}};
  save_profile_document(
      s.session(), "rc001",
      {{"revision", 1},
       {"activeScene", "g"},
       {"locked", true},
       {"fallbackScene", "g"},
       {"scenes",
        {{{"id", "g"}, {"name", "全局"}, {"mappings", {{"enabled", true}, {"actions", {{"ok", ok_cells}, {"up", up_cells}}}}}}}},
       {"rules", Json::array()}});
  ASSERT_TRUE(s.install());
  s.scenario({{"ringingAlarm", "wake-7"}});
  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  auto events = open_main_events(app);
  ASSERT_TRUE(events);
  ASSERT_TRUE(wait_phase(app, "ready"));
  const Json raw = poll_command(app, "get_raw_input_snapshot", [](const Json& r) { return r["phase"] == "ready"; });
  ASSERT_EQ(raw["phase"], "ready") << raw.dump();
  ASSERT_NE(s.wait_serving(), 0);
  ASSERT_NO_FATAL_FAILURE(focus_notepad(app));
  ASSERT_TRUE(app.wait_for_message("alarm_confirmation phase=cache active=true")) << alarm_press::alarm_trace(app);

  const auto button = [&](const char* name, bool pressed) {
    const Json reply = app.control(
        {{"op", "remote.button"}, {"remote", "rc1"}, {"button", name}, {"pressed", pressed}, {"spacingMs", 10}});
    return reply["ok"] == true;
  };

  // Another key while the alarm rings is not taken: its gesture fires, nothing is acknowledged.
  ASSERT_TRUE(button("up", true));
  ASSERT_TRUE(button("up", false));
  EXPECT_TRUE(events->wait_for(gesture_line("up", "single"))) << events->text();
  EXPECT_TRUE(requests_to(s, "/clock-alarms").empty());
  EXPECT_EQ(message_count(app, "alarm_confirmation source=remote consumed=true down=true "), 0u);

  // The ok press, held past the long-press delay with its repeats, then released.
  ASSERT_TRUE(button("ok", true));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(button("ok", true));
  }
  ASSERT_TRUE(button("ok", false));
  ASSERT_TRUE(app.wait_for_message("alarm_confirmation action=acknowledge success=true"))
      << alarm_trace(app);
  ASSERT_TRUE(app.wait_for([](const std::string& m) {
    return m.starts_with("alarm_confirmation source=remote consumed=true down=false ");
  })) << alarm_trace(app);

  const std::vector<Json> acks = requests_to(s, "/clock-alarms");
  ASSERT_EQ(acks.size(), 1u) << read_text(s.record() / "requests.jsonl");
  EXPECT_EQ(acks[0]["method"], "POST");
  EXPECT_EQ(Json::parse(acks[0]["body"].get<std::string>()), Json({{"action", "acknowledge"}, {"alert_id", "wake-7"}}));
  EXPECT_EQ(json_lines(s.record() / "acknowledgements.jsonl").size(), 1u);
  EXPECT_EQ(message_count(app, "alarm_confirmation source=remote consumed=true down=true "), 1u);
  EXPECT_EQ(message_count(app, "alarm_confirmation source=remote consumed=true down=false "), 1u);

  // Two polls after the acknowledgement: the worker has stored the alarm's end by the
  // second (a press while it acknowledges still counts as the confirmation).
  ASSERT_TRUE(quelto::testing::eventually([&] {
    const std::vector<Json> requests = s.requests();
    const auto ack = std::find_if(requests.begin(), requests.end(), [](const Json& r) { return r["path"] == "/clock-alarms"; });
    return ack != requests.end() && std::count_if(ack, requests.end(), [](const Json& r) {
                                      return r["path"] == "/clock-alarm-current";
                                    }) >= 2;
  })) << read_text(s.record() / "requests.jsonl");
  // The alarm acknowledged, ok runs its own gesture again; before it, the confirming press
  // had fired none (neither its single on release nor its long while held).
  ASSERT_TRUE(button("ok", true));
  ASSERT_TRUE(button("ok", false));
  EXPECT_TRUE(events->wait_for(gesture_line("ok", "single"))) << events->text();
  EXPECT_EQ(events->count(gesture_line("ok", "single")), 1u) << events->text();
  EXPECT_EQ(events->count(gesture_line("ok", "long")), 0u) << events->text();
  EXPECT_EQ(events->count("event: button-gesture"), 2u) << events->text();
  // Notepad got F7 and F6 (injected), never F8 nor the remote's own keys.
  std::vector<std::string> keys;
  quelto::testing::eventually([&] {
    for (const std::string& k : typed_keys(app)) keys.push_back(k);
    return std::find(keys.begin(), keys.end(), "down 117") != keys.end();
  });
  EXPECT_NE(std::find(keys.begin(), keys.end(), "down 118"), keys.end()) << ::testing::PrintToString(keys);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "down 117"), keys.end()) << ::testing::PrintToString(keys);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "down 119"), keys.end()) << ::testing::PrintToString(keys);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "down 13"), keys.end()) << ::testing::PrintToString(keys);
  EXPECT_EQ(requests_to(s, "/clock-alarms").size(), 1u);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
