// The shell's HTTP side: request checks, calls and their replies, the setup gate, plug-in
// permissions, the opener, assets and the one-time open URL.

#include <gtest/gtest.h>

#include "winport/sim/sim_world.h"
#include "shell/assets.h"
#include "shell/tests/shell_fixture.h"

namespace quelto::shell::testing {
namespace {

using ShellHttpTest = ShellFixture;

// Tests the shell's HTTP server: the endpoint file, the Host, Origin and bearer-token checks, the
// two forms of invoke (waiting for the answer, or 202 with the answer later on the window's event
// stream), the gate that holds application calls until setup completes, percent-decoded command
// names, per-window plug-in grants, the opener scope, the app theme, embedded assets with and
// without brotli, the one-time open URL with page-load reports, and the port fallback. Requests go
// through the fixture's post and call helpers with headers(token(label)); reader(label) follows a
// window's event stream; calls() lists what reached the application's dispatcher; take_later hands
// out replies the "later" command has not yet answered.
TEST_F(ShellHttpTest, EndpointFileIsPrivateAndNamesOriginAndTokens) {
  start();
  const auto path = shell_->endpoint_file();
  EXPECT_EQ(path, dir_ / "Quelto" / "shell-endpoint.json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is 0600 inside a 0700 directory, so only the owner can read the tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string main_token = token("main");
  // Each window token is 32 characters long.
  ASSERT_EQ(main_token.size(), 32u);
  // Exact bytes without whitespace: pid, then origin, then tokens keyed by window label.
  EXPECT_EQ(text.str(), "{\"pid\":" + std::to_string(::getpid()) + ",\"origin\":\"" + shell_->origin() +
                            "\",\"tokens\":{\"main\":\"" + main_token + "\"}}");
  EXPECT_EQ(shell_->origin(), "http://127.0.0.1:" + std::to_string(shell_->port()));

  // Opening a window rewrites it.
  ASSERT_TRUE(shell_->create_window(window_config("ai-capsule")));
  EXPECT_EQ(token("ai-capsule").size(), 32u);
  // A new window adds its own token and leaves main's token unchanged.
  EXPECT_EQ(token("main"), main_token);
}

TEST_F(ShellHttpTest, ChecksHostOriginAndToken) {
  start();
  const std::string good = token("main");
  const std::string port = std::to_string(shell_->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
  };
  const std::vector<Case> cases = {
      {"good", {{"Authorization", "Bearer " + good}, {"Origin", shell_->origin()}}, "{}", "application/json", 200},
      {"localhost host",
       {{"Authorization", "Bearer " + good}, {"Origin", shell_->origin()}, {"Host", "localhost:" + port}},
       "{}", "application/json", 200},
      {"no token", {{"Origin", shell_->origin()}}, "{}", "application/json", 401},
      {"wrong token", {{"Authorization", "Bearer 0123"}, {"Origin", shell_->origin()}}, "{}", "application/json", 401},
      {"not bearer", {{"Authorization", "Basic " + good}, {"Origin", shell_->origin()}}, "{}", "application/json", 401},
      {"foreign host",
       {{"Authorization", "Bearer " + good}, {"Origin", shell_->origin()}, {"Host", "evil.example:" + port}},
       "{}", "application/json", 403},
      {"host without port",
       {{"Authorization", "Bearer " + good}, {"Origin", shell_->origin()}, {"Host", "127.0.0.1"}},
       "{}", "application/json", 403},
      {"no origin", {{"Authorization", "Bearer " + good}}, "{}", "application/json", 403},
      {"foreign origin", {{"Authorization", "Bearer " + good}, {"Origin", "http://evil.example"}}, "{}",
       "application/json", 403},
      {"localhost origin", {{"Authorization", "Bearer " + good}, {"Origin", "http://localhost:" + port}}, "{}",
       "application/json", 403},
      {"bad json", {{"Authorization", "Bearer " + good}, {"Origin", shell_->origin()}}, "{\"a\":", "application/json",
       400},
      {"other type", {{"Authorization", "Bearer " + good}, {"Origin", shell_->origin()}}, "x", "text/plain", 415},
  };
  for (const auto& c : cases) {
    auto res = post("/ipc/invoke/echo?wait=1", c.headers, c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    // No response, not even a successful one, carries a CORS allow header.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.name;
  }
  // Only the two good requests reached the dispatcher.
  EXPECT_EQ(calls().size(), 2u);

  httplib::Client client("127.0.0.1", shell_->port());
  // The event stream needs the token too, and it refuses a foreign Origin even when the token is
  // good.
  auto no_token = client.Get("/ipc/events");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto foreign = client.Get("/ipc/events", {{"Authorization", "Bearer " + good}, {"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // Even plain asset routes check Host and refuse a foreign one.
  auto foreign_host = client.Get("/index.html", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
}

TEST_F(ShellHttpTest, WaitFormAnswersWithResultOrError) {
  start();
  auto ok = call("echo", "main", "{\"a\":[1,2]}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // echo answers with "echo <label> <args>" as a JSON string, so the quotes inside the arguments
  // come back escaped.
  EXPECT_EQ(ok->body, "\"echo main {\\\"a\\\":[1,2]}\"");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

  auto failed = call("fail", "main");
  ASSERT_TRUE(failed);
  // A failed command gives 422, with its error message as a JSON string.
  EXPECT_EQ(failed->status, 422);
  EXPECT_EQ(failed->body, "\"boom\"");

  auto dropped = call("drop", "main");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 422);
  // A command whose reply is dropped without an answer still gets an answer: 422 with this
  // message.
  EXPECT_EQ(dropped->body, "\"command drop ended without a reply\"");

  // The length-taking string constructor keeps the NUL byte; an octet-stream body reaches the
  // command as "raw:" followed by the exact bytes.
  auto raw = post("/ipc/invoke/echo?wait=1", headers(token("main")), std::string("a\0b", 3), "application/octet-stream");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  // Four calls reached the dispatcher: echo, fail, drop and the raw echo.
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_EQ(calls()[3].args, std::string("raw:a\0b", 7));
}

TEST_F(ShellHttpTest, CallAnsweredOnceOnTheWindowsEventStream) {
  start();
  auto& events = reader("main");
  // Without wait=1 the call is accepted at once with 202 and a callId, and its answer arrives as
  // an ipc-reply event on the calling window's stream.
  auto accepted = post("/ipc/invoke/echo", headers(token("main")), "[true]");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 202);
  auto body = base::json::parse(accepted->body);
  ASSERT_TRUE(body);
  const std::string id = *body->get("callId")->as_string();
  EXPECT_TRUE(events.wait_for("event: ipc-reply\ndata: {\"callId\":\"" + id +
                              "\",\"ok\":true,\"result\":\"echo main [true]\"}\n\n"));

  auto dropped = post("/ipc/invoke/drop", headers(token("main")));
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->status, 202);
  const std::string drop_id = *base::json::parse(dropped->body)->get("callId")->as_string();
  // A dropped reply arrives on the stream as ok false with the error text.
  EXPECT_TRUE(events.wait_for("{\"callId\":\"" + drop_id +
                              "\",\"ok\":false,\"error\":\"command drop ended without a reply\"}"));

  // Answered late, from another thread, and only once however often it is answered.
  auto later = post("/ipc/invoke/later", headers(token("main")));
  ASSERT_TRUE(later);
  const std::string later_id = *base::json::parse(later->body)->get("callId")->as_string();
  // take_later(1) hands over the held reply; answering it twice from another thread delivers only
  // the first answer, and "1" arrives as the JSON number 1.
  std::thread([r = take_later(1)]() mutable {
    r.ok("1");
    r.ok("2");
  }).join();
  ASSERT_TRUE(events.wait_for("{\"callId\":\"" + later_id + "\",\"ok\":true,\"result\":1}"));
  // The sentinel is emitted after the replies; once it has arrived, the counts below see every
  // event sent before it.
  shell_->emit("sentinel", "null", "main");
  ASSERT_TRUE(events.wait_for("event: sentinel"));
  EXPECT_EQ(events.count(later_id), 1u);
  EXPECT_EQ(events.count(id), 1u);

  // Another window's stream does not see main's replies.
  ASSERT_TRUE(shell_->create_window(window_config("ai-capsule")));
  auto& capsule = reader("ai-capsule");
  // Emitted with no label, the sentinel reaches the capsule's stream too, while main's call
  // replies do not.
  shell_->emit("sentinel", "null");
  ASSERT_TRUE(capsule.wait_for("event: sentinel"));
  EXPECT_EQ(capsule.count("ipc-reply"), 0u);
}

TEST_F(ShellHttpTest, ShutdownAnswersWaitingCallsAndLateRepliesGoNowhere) {
  start();
  // A waiting call to later, made on another thread, blocks until it is answered.
  auto waiting = std::async(std::launch::async, [this] { return call("later", "main"); });
  auto accepted = post("/ipc/invoke/later", headers(token("main")));
  ASSERT_TRUE(accepted);
  // Both held replies are taken before stop, so the application still holds them when the shell
  // goes down.
  Reply first = take_later(1);
  Reply second = take_later(2);
  stop();
  auto res = waiting.get();
  ASSERT_TRUE(res);
  // stop answers the blocked waiting call with 503.
  EXPECT_EQ(res->status, 503);
  // The application may still hold replies when the shell has gone.
  first.ok("1");
  second.ok("2");
}

TEST_F(ShellHttpTest, CallsWaitForSetupToComplete) {
  std::promise<void> release;
  auto released = release.get_future().share();
  start(
      [released](Shell&) -> base::Result<void> {
        // Setup blocks here until release is set, so application calls that arrive meanwhile are
        // held.
        released.wait();
        return {};
      },
      false);
  auto& events = reader("main");
  auto accepted = post("/ipc/invoke/echo", headers(token("main")));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 202);
  const std::string id = *base::json::parse(accepted->body)->get("callId")->as_string();
  // This waiting call blocks until setup is released.
  auto waiting = std::async(std::launch::async, [this] { return call("echo", "main", "2"); });
  // Plug-in commands do not wait for setup.
  auto plugin = call("plugin:app|version", "main");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->body, "\"0.4.130\"");
  // Nothing has reached the dispatcher yet, and no reply has appeared on the stream.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(events.count(id), 0u);

  // Releasing setup lets both held calls through: the accepted one answers on the stream, and the
  // waiting one gets 200.
  release.set_value();
  EXPECT_TRUE(events.wait_for("{\"callId\":\"" + id + "\",\"ok\":true"));
  auto waited = waiting.get();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
  EXPECT_EQ(waited->body, "\"echo main 2\"");
  EXPECT_EQ(calls().size(), 2u);
  // Setup ran on the loop thread.
  EXPECT_EQ(setup_thread_, main_.get_id());
}

TEST_F(ShellHttpTest, CommandNamesArePercentDecoded) {
  start();
  struct Case {
    const char* path;
    int status;
    const char* command;
  };
  // %68 is 'h', %5F is '_', and the three escaped bytes are the UTF-8 form of 你. A plug-in name
  // decodes and is served without reaching the dispatcher. Bad escapes, a lone %FF byte that is
  // not valid UTF-8, a trailing %, and an empty name all give 404 with no call made.
  const Case cases[] = {
      {"ec%68o", 200, "echo"},
      {"get%5Fsettings", 200, "get_settings"},
      {"%E4%BD%A0", 200, "你"},
      {"plugin%3Aapp%7Cname", 200, nullptr},
      {"%zz", 404, nullptr},
      {"%FF", 404, nullptr},
      {"abc%", 404, nullptr},
      {"", 404, nullptr},
  };
  for (const auto& c : cases) {
    // Taken before each case, so each case can be checked for exactly one call or for none.
    const std::size_t before = calls().size();
    auto res = post("/ipc/invoke/" + std::string(c.path) + "?wait=1", headers(token("main")));
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.command) {
      ASSERT_EQ(calls().size(), before + 1) << c.path;
      EXPECT_EQ(calls().back().command, c.command);
    } else {
      EXPECT_EQ(calls().size(), before) << c.path;
    }
  }
}

TEST_F(ShellHttpTest, PluginCommandsFollowTheGrantPerWindow) {
  start();
  ASSERT_TRUE(shell_->create_window(window_config("ai-capsule")));
  ASSERT_TRUE(shell_->create_window(window_config("capture")));
  enum Outcome { served, refused, unavailable, app };
  struct Case {
    const char* key;
    const char* label;
    Outcome outcome;
    const char* result;  // the answer when served
  };
  // Grants differ per window: the capsule may start dragging but main may not, capture is refused
  // plug-in commands, and some commands are unavailable in every window, each with its own error
  // text.
  const Case cases[] = {
      {"plugin:window|start_dragging", "ai-capsule", served, "null"},
      {"plugin:window|start_dragging", "main", refused, nullptr},
      {"plugin:app|set_app_theme", "ai-capsule", refused, nullptr},
      {"plugin:window|internal_toggle_maximize", "main", unavailable, nullptr},
      {"plugin:window|internal_toggle_maximize", "ai-capsule", unavailable, nullptr},
      {"plugin:menu|new", "main", unavailable, nullptr},
      {"plugin:window|is_visible", "main", served, "true"},
      {"plugin:window|is_focused", "main", served, "false"},  // the capsule opened after it
      {"plugin:window|inner_size", "main", served, "{\"width\":1029,\"height\":732}"},
      {"plugin:window|title", "main", served, "\"岚咏 Mivora\""},
      {"plugin:window|title", "ai-capsule", served, "\"ai-capsule\""},
      {"plugin:window|theme", "ai-capsule", served, "\"light\""},
      {"plugin:app|name", "main", served, "\"岚咏 Mivora\""},
      {"plugin:app|version", "ai-capsule", served, "\"0.4.130\""},
      {"plugin:app|identifier", "main", served, "\"app.tolvenard.narvelo.windows.standalone\""},
      {"plugin:event|unlisten", "main", served, "null"},
      {"plugin:window|set_title", "main", refused, nullptr},
      {"plugin:window|hide", "ai-capsule", refused, nullptr},
      {"plugin:webview|create_webview_window", "main", refused, nullptr},
      {"plugin:updater|check", "main", refused, nullptr},
      {"plugin:event|listen", "capture", refused, nullptr},
      {"plugin:window|theme", "capture", refused, nullptr},
      {"plugin:app|version", "capture", refused, nullptr},
      {"report_frontend_event", "capture", app, nullptr},
  };
  for (const auto& c : cases) {
    auto res = call(c.key, c.label);
    ASSERT_TRUE(res) << c.key;
    switch (c.outcome) {
      case served:
        EXPECT_EQ(res->status, 200) << c.key << " from " << c.label << ": " << res->body;
        EXPECT_EQ(res->body, c.result) << c.key << " from " << c.label;
        break;
      case refused:
        EXPECT_EQ(res->status, 422) << c.key << " from " << c.label;
        EXPECT_EQ(res->body, "\"" + std::string(c.key) + " not allowed: the access list does not allow this command\"")
            << c.label;
        break;
      case unavailable:
        EXPECT_EQ(res->status, 422) << c.key << " from " << c.label;
        EXPECT_EQ(res->body, "\"" + std::string(c.key) + " is not available in this shell\"") << c.label;
        break;
      case app:
        EXPECT_EQ(res->status, 200) << c.key << " from " << c.label;
        EXPECT_EQ(calls().back().command, c.key);
        EXPECT_EQ(calls().back().label, c.label);
        break;
    }
  }
  // Application commands never saw a plug-in call.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ShellHttpTest, OpenerStaysInItsScopeAndOnlyRecords) {
  start();
  const auto scope = app_config().opener_url_scope;
  // The first scope entry is matched exactly, so the same URL with "x" appended is refused.
  const std::string vendor = scope[0];
  // Drops the last character of the second scope entry and appends a file name, giving a URL
  // inside that prefix.
  const std::string file = scope[1].substr(0, scope[1].size() - 1) + "VBCABLE_Driver_Pack43.zip";
  struct Case {
    std::string command;
    std::string args;
    int status;
  };
  const std::vector<Case> cases = {
      {"open_url", "{\"url\":\"" + vendor + "\"}", 200},
      {"open_url", "{\"url\":\"" + file + "\"}", 200},
      {"open_url", "{\"url\":\"" + vendor + "x\"}", 422},
      {"open_url", "{\"url\":\"https://example.com/\"}", 422},
      {"open_path", "{\"path\":\"C:\\\\Users\\\\me\\\\log.txt\"}", 200},
      {"reveal_item_in_dir", "{\"paths\":[\"/tmp/a\"]}", 200},
      {"open_url", "{}", 422},
  };
  for (const auto& c : cases) {
    auto res = call("plugin:opener|" + c.command, "main", c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.command << " " << c.args << ": " << res->body;
  }
  // Only the accepted actions are recorded, with the path or URL each was given; refused calls
  // record nothing.
  const std::vector<OpenerAction> expected = {
      {"open_url", vendor, std::nullopt},
      {"open_url", file, std::nullopt},
      {"open_path", "C:\\Users\\me\\log.txt", std::nullopt},
      {"reveal_item_in_dir", "/tmp/a", std::nullopt},
  };
  EXPECT_EQ(shell_->opener_actions(), expected);
}

TEST_F(ShellHttpTest, AppThemeChangesWindowThemeWithAnEvent) {
  start();
  auto& events = reader("main");
  auto before = call("plugin:window|theme", "main");
  EXPECT_EQ(before->body, "\"light\"");
  httplib::Client client("127.0.0.1", shell_->port());
  // Before any app theme is set, the bridge script reports windowTheme as null.
  EXPECT_NE(client.Get("/__quelto/bridge.js")->body.find("\"windowTheme\":null"), std::string::npos);

  auto set = call("plugin:app|set_app_theme", "main", "{\"theme\":\"dark\"}");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  // Setting the app theme sends theme-changed with the new value on the window's stream.
  EXPECT_TRUE(events.wait_for("event: theme-changed\ndata: \"dark\"\n\n"));
  EXPECT_EQ(call("plugin:window|theme", "main")->body, "\"dark\"");
  EXPECT_EQ(shell_->app_theme(), Theme::dark);
  EXPECT_NE(client.Get("/__quelto/bridge.js")->body.find("\"windowTheme\":\"dark\""), std::string::npos);
  // An unknown theme name is refused with 422.
  EXPECT_EQ(call("plugin:app|set_app_theme", "main", "{\"theme\":\"blue\"}")->status, 422);

  // The back end's own change: no fixed theme, so the window follows the system again.
  shell_->set_app_theme(std::nullopt);
  // With no fixed theme the window goes back to the simulated system's theme, which is light here.
  EXPECT_TRUE(events.wait_for("event: theme-changed\ndata: \"light\"\n\n"));
  EXPECT_EQ(shell_->app_theme(), std::nullopt);
  EXPECT_EQ(call("plugin:window|theme", "main")->body, "\"light\"");
}

TEST_F(ShellHttpTest, AssetsWithAndWithoutBrotli) {
  start();
  httplib::Client client("127.0.0.1", shell_->port());
  // Turns off automatic decompression so the test sees the raw brotli bytes the server sends.
  client.set_decompress(false);
  const Asset* index = embedded_asset_table().find("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string compressed(reinterpret_cast<const char*>(index->brotli), index->brotli_size);
  // The plain text is the decompressed table entry, used for comparison with the identity
  // response.
  const std::string plain = *brotli_decompress(index->compressed());
  EXPECT_NE(plain.find("岚咏 Mivora"), std::string::npos);
  EXPECT_NE(plain.find("/__quelto/bridge.js"), std::string::npos);

  // "/" serves the same index asset as "/index.html".
  for (const char* path : {"/", "/index.html"}) {
    auto br = client.Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(br);
    EXPECT_EQ(br->status, 200);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(br->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(br->body, compressed);

    // A client that does not accept br gets the decompressed bytes with no Content-Encoding
    // header.
    auto identity = client.Get(path, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->status, 200);
    EXPECT_FALSE(identity->has_header("Content-Encoding"));
    EXPECT_EQ(identity->body, plain);
  }
  // Asset paths match exactly: no trailing slash and no change of case.
  EXPECT_EQ(client.Get("/missing.js")->status, 404);
  EXPECT_EQ(client.Get("/index.html/")->status, 404);
  EXPECT_EQ(client.Get("/INDEX.HTML")->status, 404);

  auto bridge = client.Get("/__quelto/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  // The bridge script carries the client configuration, including an https account base.
  EXPECT_NE(bridge->body.find("\"accountBase\":\"https://"), std::string::npos);
  EXPECT_NE(bridge->body.find("window.__QUELTO__"), std::string::npos);
}

TEST_F(ShellHttpTest, OneTimeOpenUrlHandsTheTokenToThePageOnce) {
  start();
  auto url = shell_->open_url("main");
  ASSERT_TRUE(url);
  const std::string prefix = shell_->origin() + "/open/";
  ASSERT_TRUE(url->starts_with(prefix));
  const std::string path = url->substr(shell_->origin().size());
  httplib::Client client("127.0.0.1", shell_->port());
  auto page = client.Get(path.c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("sessionStorage.setItem(\"quelto.token\", \"" + token("main") + "\")"), std::string::npos);
  EXPECT_NE(page->body.find("location.replace(\"/index.html\")"), std::string::npos);
  // no-store keeps the token page out of any cache.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // A second opening, or a made-up code, leads to the bare origin's page, told why.
  for (const std::string& again : {path, std::string("/open/") + std::string(32, '0')}) {
    auto used = client.Get(again.c_str());
    ASSERT_TRUE(used);
    EXPECT_EQ(used->status, 404);
    EXPECT_EQ(used->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(used->body.find("location.replace(\"/index.html?open=used\")"), std::string::npos);
    EXPECT_EQ(used->body.find("quelto.token"), std::string::npos);
  }
  // An unknown label yields no URL.
  EXPECT_FALSE(shell_->open_url("nope"));

  // The page reports its load; both stages reach the handler on the main thread.
  auto finished = post("/ipc/page-load", headers(token("main")),
                       "{\"stage\":\"finished\",\"url\":\"" + shell_->origin() + "/index.html\"}");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 204);
  // An unknown stage gives 400, and a bad token gives 401 before the body is looked at.
  EXPECT_EQ(post("/ipc/page-load", headers(token("main")), "{\"stage\":\"late\",\"url\":\"x\"}")->status, 400);
  EXPECT_EQ(post("/ipc/page-load", headers("bad"), "{\"stage\":\"finished\",\"url\":\"x\"}")->status, 401);
  // is_visible makes a round trip through the main thread, so the page-load handler calls queued
  // before it have run before the records are read.
  ASSERT_TRUE(shell_->is_visible("main"));  // a round trip through the main thread
  std::lock_guard lock(m_);
  // Two loads were recorded for main: started with the index URL, then finished.
  ASSERT_EQ(page_loads_.size(), 2u);
  EXPECT_EQ(page_loads_[0].label, "main");
  EXPECT_EQ(page_loads_[0].stage, PageLoadStage::started);
  EXPECT_EQ(page_loads_[0].url, shell_->origin() + "/index.html");
  EXPECT_EQ(page_loads_[1].stage, PageLoadStage::finished);
}

TEST(ShellPortTest, TakenPortFallsBackToAFreeOne) {
  winport::SimWorld world{winport::default_scenario()};
  httplib::Server blocker;
  // A server holding a port makes that port unavailable, so the shell must fall back to another.
  const int taken = blocker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  ShellOptions options;
  options.port = static_cast<std::uint16_t>(taken);
  options.world = &world;
  auto shell = ShellBuilder().build(generate_context(embedded_asset_table()), options);
  ASSERT_TRUE(shell) << shell.error().message;
  // The shell runs on a different, free port instead of failing.
  EXPECT_NE((*shell)->port(), taken);
  EXPECT_GT((*shell)->port(), 0);
  // With these options the shell reports an empty endpoint file path.
  EXPECT_TRUE((*shell)->endpoint_file().empty());
  // These cases pin down the mapping: an argument of 1000 gives a port 1000 above the port for 0,
  // while 2001 wraps around to one above it.
  EXPECT_EQ(per_user_port(0), 17931);
  EXPECT_EQ(per_user_port(1000), 18931);
  EXPECT_EQ(per_user_port(2001), 17932);
}

}  // namespace
}  // namespace quelto::shell::testing
