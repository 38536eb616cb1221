// The command bridge as a window's page meets it: who may call what, the HTTP checks in
// front of it, one reply per call, and application commands held until setup is done.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

enum class Expect { allowed, refused, out_of_scope, unserved };

struct PluginCase {
  const char* name;
  const char* key;
  Json args;
  Expect expect;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    ASSERT_TRUE(app.endpoint());
  }
  void TearDown() override { EXPECT_EQ(app.quit_from_tray(), 0); }

  std::string invoke_path(std::string_view command) {
    return "/ipc/invoke/" + encode_uri_component(command) + "?wait=1";
  }

  Session session;
  Process app{session};
};

TEST_F(Bridge, MainWindowGrant) {
  const std::vector<PluginCase> cases = {
      {"app theme", "plugin:app|set_app_theme", {{"theme", "dark"}}, Expect::allowed},
      {"app version", "plugin:app|version", Json::object(), Expect::allowed},
      {"dragging", "plugin:window|start_dragging", Json::object(), Expect::refused},
      {"window title", "plugin:window|set_title", {{"title", "x"}}, Expect::refused},
      {"window hide", "plugin:window|hide", Json::object(), Expect::refused},
      {"new web view", "plugin:webview|create_webview_window", Json::object(), Expect::refused},
      {"updater check", "plugin:updater|check", Json::object(), Expect::refused},
      {"unknown plug-in", "plugin:nothing|at_all", Json::object(), Expect::refused},
      {"cable page", "plugin:opener|open_url", {{"url", "https://vb-audio.com/Cable/"}}, Expect::allowed},
      {"component file", "plugin:opener|open_url", {{"url", "http://download.narvelo.com/intro/files/pack.zip"}},
       Expect::allowed},
      {"other site", "plugin:opener|open_url", {{"url", "https://example.com/"}}, Expect::out_of_scope},
      {"beyond the exact page", "plugin:opener|open_url", {{"url", "https://vb-audio.com/Cable/more"}},
       Expect::out_of_scope},
      {"component file over https", "plugin:opener|open_url",
       {{"url", "https://download.narvelo.com/intro/files/pack.zip"}}, Expect::out_of_scope},
      {"path join", "plugin:path|join", {{"paths", {"a", "b"}}}, Expect::unserved},
  };
  std::vector<std::string> refusals;
  std::vector<std::string> unserved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = app.invoke(c.key, c.args);
    if (c.expect == Expect::allowed) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    ASSERT_EQ(reply.status, 422) << reply.body;
    const Json error = reply.json();
    ASSERT_TRUE(error.is_string()) << reply.body;
    const std::string text = error.get<std::string>();
    if (c.expect == Expect::refused) {
      // The refusal names the whole key and says the access list does not allow it.
      EXPECT_NE(text.find(c.key), std::string::npos) << text;
      EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
      refusals.push_back(text.substr(std::string_view(c.key).size()));
    } else if (c.expect == Expect::unserved) {
      EXPECT_NE(text.find(c.key), std::string::npos) << text;
      unserved.push_back(text.substr(std::string_view(c.key).size()));
    } else {
      EXPECT_NE(text.find(c.args["url"].get<std::string>()), std::string::npos) << text;
    }
  }
  // A granted command the shell does not serve says something else than a refused one.
  for (const auto& u : unserved) {
    EXPECT_EQ(std::count(refusals.begin(), refusals.end(), u), 0) << u;
  }

  // Only the URLs within scope reached the opener.
  const std::string err = app.stderr_text();
  EXPECT_NE(err.find("https://vb-audio.com/Cable/\n"), std::string::npos) << err;
  EXPECT_NE(err.find("http://download.narvelo.com/intro/files/pack.zip"), std::string::npos) << err;
  EXPECT_EQ(err.find("https://example.com/"), std::string::npos) << err;
  EXPECT_EQ(err.find("https://vb-audio.com/Cable/more"), std::string::npos) << err;
}

TEST_F(Bridge, TheCallerMustShowItsTokenAndComeFromTheShellsOrigin) {
  const Endpoint e = *app.endpoint();
  const std::string path = invoke_path("plugin:app|version");
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::string bearer = "Bearer " + e.tokens.at("main");
  const std::vector<Case> cases = {
      {"as a window", {{"Authorization", bearer}, {"Origin", e.origin}}, 200},
      {"by its other host name",
       {{"Authorization", bearer}, {"Origin", e.origin}, {"Host", "localhost:" + std::to_string(e.port)}},
       200},
      {"no token", {{"Origin", e.origin}}, 401},
      {"unknown token", {{"Authorization", "Bearer 00000000000000000000000000000000"}, {"Origin", e.origin}}, 401},
      {"token without scheme", {{"Authorization", e.tokens.at("main")}, {"Origin", e.origin}}, 401},
      {"another scheme", {{"Authorization", "Basic " + e.tokens.at("main")}, {"Origin", e.origin}}, 401},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"other port's origin", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"no origin", {{"Authorization", bearer}}, 403},
      {"foreign host", {{"Authorization", bearer}, {"Origin", e.origin}, {"Host", "evil.example"}}, 403},
      {"rebinding host",
       {{"Authorization", bearer}, {"Origin", e.origin}, {"Host", "attacker.test:" + std::to_string(e.port)}},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.post(path, c.headers, "{}").status, c.status);
  }
  // The event stream wants the token too.
  EXPECT_EQ(app.get("/ipc/events", {{"Origin", e.origin}}).status, 401);
  EXPECT_EQ(app.get("/ipc/events", {{"Authorization", "Bearer nope"}}).status, 401);
  // Refused requests carry no CORS permission.
  httplib::Client client("127.0.0.1", e.port);
  auto r = client.Post(path.c_str(), {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, "{}",
                       "application/json");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  // The token never reaches the log.
  for (const auto& line : session.log_lines()) {
    EXPECT_EQ(line.text.find(e.tokens.at("main")), std::string::npos) << line.text;
  }
}

TEST_F(Bridge, EveryCallGetsExactlyOneReplyOnTheEventStream) {
  const Endpoint e = *app.endpoint();
  EventStream stream(e, e.tokens.at("main"));
  ASSERT_TRUE(stream.wait_for(": connected"));

  struct Sent {
    std::string call_id;
    std::optional<bool> ok;  // nullopt: either
  };
  std::vector<Sent> sent;
  auto send = [&](std::string_view command, const Json& args, std::optional<bool> ok) {
    const HttpReply reply = app.invoke_async(command, args);
    EXPECT_EQ(reply.status, 202) << command << ": " << reply.body;
    const Json body = reply.json();
    ASSERT_TRUE(body.is_object() && body["callId"].is_string()) << reply.body;
    sent.push_back({body["callId"].get<std::string>(), ok});
  };
  send("plugin:app|version", Json::object(), true);
  send("plugin:window|set_title", {{"title", "x"}}, false);
  send("plugin:path|join", Json::object(), false);
  send("blackbox_probe_command", Json::object(), std::nullopt);
  send("plugin:app|name", Json::object(), true);
  ASSERT_EQ(sent.size(), 5u);

  for (const auto& s : sent) {
    ASSERT_TRUE(stream.wait_for("\"callId\":\"" + s.call_id + "\"")) << stream.text();
  }
  // A last call and its reply: whatever was still coming for the others has come by now.
  send("plugin:app|identifier", Json::object(), true);
  ASSERT_TRUE(stream.wait_for("\"callId\":\"" + sent.back().call_id + "\""));

  const std::string text = stream.text();
  for (const auto& s : sent) {
    SCOPED_TRACE(s.call_id);
    EXPECT_EQ(stream.count("\"callId\":\"" + s.call_id + "\""), 1u);
    if (s.ok) {
      const std::string expected = "\"callId\":\"" + s.call_id + "\",\"ok\":" + (*s.ok ? "true" : "false");
      EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
  }
  EXPECT_EQ(stream.count("event: ipc-reply"), sent.size());
  EXPECT_NE(text.find("\"result\":\"0.4.130\""), std::string::npos) << text;
}

// Application commands that arrive while setup runs are held, then answered once. Setup
// is held at its first read of the configuration: feature-modules.json is a FIFO that
// gives its bytes only when the test writes them.
TEST(BridgeDuringSetup, AnApplicationCommandWaitsForSetup) {
  Session session;
  fs::create_directories(session.config_dir());
  const fs::path modules = session.config_dir() / "feature-modules.json";
  ASSERT_EQ(::mkfifo(modules.c_str(), 0600), 0);

  Process app(session);
  const auto e = app.endpoint();  // the shell serves before it calls setup
  ASSERT_TRUE(e) << app.stderr_text();
  EventStream stream(*e, e->tokens.at("main"));
  ASSERT_TRUE(stream.wait_for(": connected"));

  const HttpReply accepted = app.invoke_async("blackbox_probe_command");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string call_id = accepted.json().value("callId", "");
  ASSERT_FALSE(call_id.empty());
  // Held: no answer comes while setup waits (an unheld one would be here in a moment).
  EXPECT_FALSE(stream.wait_for(call_id, std::chrono::milliseconds(500))) << "answered while setup was held";

  // Setup goes on once the file gives its bytes; the answer follows its end.
  int fd = -1;
  quelto::testing::eventually([&] {
    fd = ::open(modules.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || errno != ENXIO;
  });
  ASSERT_GE(fd, 0) << "setup never read feature-modules.json";
  EXPECT_EQ(::write(fd, "{}", 2), 2);
  ::close(fd);

  ASSERT_TRUE(stream.wait_for("\"callId\":\"" + call_id + "\"")) << stream.text();
  const auto at_reply = app.messages();
  EXPECT_NE(std::find(at_reply.begin(), at_reply.end(), std::string(kSetupCompleted)), at_reply.end())
      << "answered before setup completed";
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.quit_from_tray(), 0);
  EXPECT_EQ(stream.count("\"callId\":\"" + call_id + "\""), 1u);
}

}  // namespace
}  // namespace quelto::blackbox
