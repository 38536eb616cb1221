/*
 * Tests send_radezer_chat and relay_ai_work_action against a FakeBridge on a loopback port,
 * checking both what the caller gets back and the raw requests the bridge recorded. ChatFixture
 * turns its fields into ChatDeps callbacks, so a case changes a field and the next call sees the
 * change. Refusal cases require that nothing reaches the bridge. Work-action cases compare the
 * endpoint, body and time limit, and the single log line each action writes.
 */
#include "app/assistant/assistant_chat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/assistant/tests/fake_bridge.h"

namespace quelto::app::assistant {
namespace {

using fakes::FakeBridge;
using fakes::json_reply;
using Owner = BridgePortOwner;

// The +4 skips the CRLF CRLF that ends the headers, so a chat request yields just {"text":"你好"}.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The defaults describe a running child, pid 4242, that is the port's single listener, so an
// untouched fixture lets a chat through.
struct ChatFixture {
  bool module = true;
  std::optional<AssistantProcessIdentity> identity =
      AssistantProcessIdentity{.pid = 4242, .start_time = 1, .image_path = "/x/pythonw.exe"};
  Owner owner{Owner::Kind::single, 4242};
  std::optional<base::Error> identity_error;  // the process query fails with it

  // The lambdas capture this, so the fixture must outlive the returned ChatDeps, and a field
  // changed after deps() still reaches later calls.
  ChatDeps deps(std::uint16_t port) {
    ChatDeps d;
    d.module_on = [this] { return module; };
    d.identity = [this]() -> base::Result<std::optional<AssistantProcessIdentity>> {
      // A set identity_error wins over identity, so the query itself fails rather than reporting
      // no child.
      if (identity_error) return base::fail(*identity_error);
      return identity;
    };
    d.port_owner = [this](std::uint32_t) { return owner; };
    // The bridge is this process's: it stands for the child's.
    d.served_by = [](std::uint32_t, const BridgeConnection&) { return true; };
    d.port = port;
    return d;
  }
};

// Spaces and tabs around the text are trimmed before the JSON body is built. A 204 with an empty
// body still counts as sent and comes back as "ok".
TEST(RadezerChat, SendsTheTrimmedTextToTheChildsPort) {
  FakeBridge bridge(json_reply(204, ""));
  ChatFixture f;
  const auto sent = send_radezer_chat("  你好 \t", f.deps(bridge.port()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "ok");
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_TRUE(bridge.requests()[0].starts_with("POST /chat HTTP/1.1\r\n"));
  EXPECT_NE(bridge.requests()[0].find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(body_of(bridge.requests()[0]), R"({"text":"你好"})");
}

TEST(RadezerChat, RefusesBeforeSending) {
  // arrange adjusts a fresh fixture. message is the exact expected error, where PORT stands for
  // the fake bridge's port, known only once the bridge listens.
  struct Case {
    const char* name;
    std::string text;
    void (*arrange)(ChatFixture&);
    std::string message;
  } cases[] = {
      {"module off", "hi", [](ChatFixture& f) { f.module = false; }, "请先在添加功能中添加岚宝 AI"},
      {"spaces only", "   ", [](ChatFixture&) {}, "没有可发送的文字"},
      {"ideographic space", "\u3000", [](ChatFixture&) {}, "没有可发送的文字"},
      {"the child cannot be queried", "hi",
       [](ChatFixture& f) { f.identity_error = base::Error{5, "Access is denied."}; },
       "无法连接岚宝，请先启动岚宝: 无法查询岚宝进程"},
      {"no child", "hi", [](ChatFixture& f) { f.identity.reset(); },
       "无法连接岚宝，请先启动岚宝: 岚宝未运行"},
      {"another process owns the port", "hi", [](ChatFixture& f) { f.owner = {Owner::Kind::single, 0}; },
       "无法连接岚宝，请先启动岚宝: 端口 PORT 由其他进程监听，不是岚宝"},
      {"two listeners", "hi", [](ChatFixture& f) { f.owner = {Owner::Kind::unknown, 0}; },
       "无法连接岚宝，请先启动岚宝: 无法确认端口 PORT 的监听进程"},
      {"nothing listens", "hi", [](ChatFixture& f) { f.owner = {Owner::Kind::not_listening, 0}; },
       "无法连接岚宝，请先启动岚宝: 端口 PORT 无人监听"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(json_reply(200, ""));
    ChatFixture f;
    c.arrange(f);
    std::string message = c.message;
    if (auto at = message.find("PORT"); at != std::string::npos) message.replace(at, 4, std::to_string(bridge.port()));
    const auto result = send_radezer_chat(c.text, f.deps(bridge.port()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), message);
    EXPECT_TRUE(bridge.requests().empty());
  }
}

// The error carries the status code and its reason phrase; 599 has none, so the text reads
// <unknown status code>.
TEST(RadezerChat, NamesTheBridgesErrorStatus) {
  for (auto [code, text] : std::vector<std::pair<int, std::string>>{
           {404, "岚宝返回错误 (HTTP 404 Not Found)"}, {599, "岚宝返回错误 (HTTP 599 <unknown status code>)"}}) {
    FakeBridge bridge(json_reply(code, "{}"));
    ChatFixture f;
    const auto result = send_radezer_chat("hi", f.deps(bridge.port()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
  }
}

// With the real listener table: the test's own listener is no managed child.
TEST(RadezerChat, AForeignListenerNeverHearsTheText) {
  FakeBridge bridge(json_reply(200, ""));
  ChatFixture f;
  ChatDeps deps = f.deps(bridge.port());
  const std::uint16_t port = bridge.port();
  // The owner now comes from the system's listener table, where the FakeBridge belongs to this
  // test process. With the fixture's child pid 4242 the call is refused before anything is sent.
  // Once f.identity's pid is set to this process's own, the same deps admit the call, because
  // their identity lambda reads the fixture through its pointer.
  deps.port_owner = [port](std::uint32_t child) { return bridge_port_owner(child, port); };
  EXPECT_FALSE(send_radezer_chat("secret", deps));
  EXPECT_TRUE(bridge.requests().empty());
  f.identity->pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(send_radezer_chat("secret", deps));
  EXPECT_EQ(bridge.requests().size(), 1u);
}

// Only the exact name listen-toggle goes to /listen-mode with mode toggle. Any other name,
// including Listen-toggle with a capital, goes to /ai-work-action with the name as action.
// codex-dictation gets 55 seconds, the rest 8.
TEST(WorkActionRelay, ChoosesEndpointBodyAndTimeOut) {
  struct Case {
    const char* action;
    const char* path;
    const char* body;
    long seconds;
  } cases[] = {
      {"listen-toggle", "/listen-mode", R"({"mode":"toggle"})", 8},
      {"codex-dictation", "/ai-work-action", R"({"action":"codex-dictation"})", 55},
      {"approve", "/ai-work-action", R"({"action":"approve"})", 8},
      {"Listen-toggle", "/ai-work-action", R"({"action":"Listen-toggle"})", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const WorkActionRequest r = work_action_request(c.action);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.timeout, std::chrono::seconds(c.seconds));
  }
}

// Each action logs one line: result=true for the 200 and 204 replies, false for 500 or no
// listener. view-completion and next-completion call show_work_results whatever the result;
// read-completion does not.
TEST(WorkActionRelay, LogsTheOutcomeAndShowsResultsForTheTwoViewActions) {
  struct Case {
    const char* action;
    bool bridge_up;
    int code;
    const char* line;
    bool shows;
  } cases[] = {
      {"listen-toggle", true, 200, "ai_work_action action=listen-toggle result=true", false},
      {"approve", true, 500, "ai_work_action action=approve result=false", false},
      {"view-completion", false, 0, "ai_work_action action=view-completion result=false", true},
      {"next-completion", true, 204, "ai_work_action action=next-completion result=true", true},
      {"read-completion", true, 200, "ai_work_action action=read-completion result=true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    std::optional<FakeBridge> bridge;
    std::uint16_t port = 0;
    {
      FakeBridge probe;
      port = probe.port();  // closed again: nothing listens there
    }
    if (c.bridge_up) {
      bridge.emplace(json_reply(c.code, ""));
      port = bridge->port();
    }
    std::vector<std::string> lines;
    int shown = 0;
    // admit_any_peer lets the fake bridge, owned by this test process, pass the peer check.
    relay_ai_work_action(c.action, RelayDeps{.show_work_results = [&] { ++shown; },
                                             .log = [&](std::string l) { lines.push_back(std::move(l)); },
                                             .port = port,
                                             .admit_peer = admit_any_peer});
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(shown, c.shows ? 1 : 0);
    if (bridge) {
      ASSERT_EQ(bridge->requests().size(), 1u);
      EXPECT_EQ(body_of(bridge->requests()[0]), work_action_request(c.action).body);
    }
  }
}

}  // namespace
}  // namespace quelto::app::assistant
