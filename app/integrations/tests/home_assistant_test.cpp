/*
 * Tests how a typed Home Assistant address becomes a probe URL, how bad addresses are refused, and
 * how probe replies are classified. normalize_home_assistant_address returns either a probe URL
 * ending in /api/ or one of two error messages. check_home_assistant refuses the same inputs with
 * the same message before sending anything; for an accepted address it GETs the probe URL and
 * returns a state with its message. The fixture runs a local httplib server with one path per kind
 * of reply. classify_home_assistant_reply is also called directly with a status and an optional
 * body.
 */
#include "app/integrations/home_assistant.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/record.h"
#include "test-support/eventually.h"

namespace quelto::app::integrations {
namespace {

// Both refusal texts are compared verbatim. The cases show when each applies: kNotAnAddress for
// text that does not parse as a URL with a host and valid port, kNotAllowed for one that parses
// but has another scheme, userinfo, a query (even an empty "?") or a fragment.
constexpr const char* kNotAnAddress = "请输入完整的 http:// 或 https:// 地址";
constexpr const char* kNotAllowed = "请填写不含账号、令牌或查询参数的 Home Assistant 地址";

TEST(HomeAssistantAddressTest, ProbeAddresses) {
  const struct {
    const char* entered;
    const char* probe;
  } cases[] = {
      {"  http://ha.local:8123  ", "http://ha.local:8123/api/"},
      {"\u3000HTTP://HA.Local:8123\t", "http://ha.local:8123/api/"},
      {"https://ha.example:443", "https://ha.example/api/"},
      {"http://ha.example:80/", "http://ha.example/api/"},
      {"http://10.0.0.5:8123/base/", "http://10.0.0.5:8123/base/api/"},
      {"http://10.0.0.5:8123/base///", "http://10.0.0.5:8123/base/api/"},
      {"http://h/api/", "http://h/api/api/"},
      {"http:\\\\h\\a\\..\\b", "http://h/b/api/"},
      {"http://h/a b/%7e/./c/../d", "http://h/a%20b/%7e/d/api/"},
      {"http://0x7f.1:8123", "http://127.0.0.1:8123/api/"},
      {"http://[::1]:8123", "http://[::1]:8123/api/"},
      {"http://@h", "http://h/api/"},
      {"http://bücher.example", "http://xn--bcher-kva.example/api/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entered);
    // value_or("refused") turns a refusal into a string, so a failing case prints a readable
    // mismatch.
    EXPECT_EQ(normalize_home_assistant_address(c.entered).value_or("refused"), c.probe);
  }
}

TEST(HomeAssistantAddressTest, RefusedAddresses) {
  const struct {
    const char* entered;
    const char* error;
  } cases[] = {
      {"", kNotAnAddress},
      {"ha.local", kNotAnAddress},
      {"192.168.1.2:8123", kNotAnAddress},
      {"http://", kNotAnAddress},
      {"http://h:99999", kNotAnAddress},
      {"http://h:80a", kNotAnAddress},
      {"http://1.2.3.256", kNotAnAddress},
      {"http://[::1", kNotAnAddress},
      {"http://a b", kNotAnAddress},
      {"ha.local:8123", kNotAllowed},  // a scheme "ha.local" of its own
      {"ftp://ha.local", kNotAllowed},
      {"http://user@ha.local", kNotAllowed},
      {"http://:token@ha.local", kNotAllowed},
      {"http://ha.local/?token=1", kNotAllowed},
      {"http://ha.local/?", kNotAllowed},
      {"http://ha.local/#x", kNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entered);
    EXPECT_EQ(normalize_home_assistant_address(c.entered).error(), c.error);
    // Refused before any request.
    EXPECT_EQ(check_home_assistant(c.entered).error(), c.error);
  }
}

class HomeAssistantProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected JSON is served only when no Authorization header came along, so api_reachable
    // for this path also shows that the probe sends no credentials.
    server_.Get("/ok/api/", [](const httplib::Request& req, httplib::Response& res) {
      // Nothing of the user's goes along.
      res.set_content(req.has_header("Authorization") ? "{}" : R"({"message": "API running."})", "application/json");
    });
    server_.Get("/other/api/", [](const httplib::Request&, httplib::Response& res) {
      // Same words in a different case: the expected message must match exactly, so this is
      // unverified.
      res.set_content(R"({"message":"api running."})", "application/json");
    });
    server_.Get("/page/api/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>login</html>", "text/html");
    });
    server_.Get("/empty/api/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // The redirect target is the good path, yet the expected state is unverified, so the probe
    // does not follow redirects.
    server_.Get("/moved/api/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok/api/"); });
    // These statuses come with the right body, yet they are classified by status alone (401/403
    // authorization_required, 404 wrong_endpoint, 500/204 unverified).
    for (int status : {401, 403, 404, 500, 204}) {
      server_.Get("/s" + std::to_string(status) + "/api/", [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(R"({"message":"API running."})", "application/json");
      });
    }
    // The right answer behind a body that is too large: declared, or only streamed.
    server_.Get("/large/api/", [](const httplib::Request&, httplib::Response& res) {
      // A pad of 20000 characters makes both the declared and the chunked reply unverified, so a
      // body of that size is not accepted as proof.
      res.set_content(R"({"message":"API running.","pad":")" + std::string(20000, 'x') + "\"}", "application/json");
    });
    server_.Get("/stream/api/", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        const std::string body = R"({"message":"API running.","pad":")" + std::string(20000, 'x') + "\"}";
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
    // Never answers until teardown sets stopping_. Without that flag, server_.stop() could not
    // finish this handler and join() would hang.
    server_.Get("/slow/api/", [this](const httplib::Request&, httplib::Response& res) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 200;
    });
    // Binding first gives the port before the listener thread starts, and the readiness wait keeps
    // requests from racing the start.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(quelto::testing::eventually([&] { return server_.is_running(); }));
  }
  void TearDown() override {
    // Order matters: release the slow handler, then stop the server, then join the thread running
    // listen_after_bind.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string address(const std::string& base) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + base;
  }

  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

// "ok/" matches "ok", so one trailing slash adds nothing. "ok/api/" probes /ok/api/api/, which no
// route serves, so the 404 gives wrong_endpoint.
TEST_F(HomeAssistantProbeTest, AnswersAreClassified) {
  const struct {
    const char* base;
    const char* state;
  } cases[] = {
      {"ok", "api_reachable"},          {"ok/", "api_reachable"},
      {"other", "unverified"},          {"page", "unverified"},
      {"empty", "unverified"},          {"moved", "unverified"},
      {"s401", "authorization_required"}, {"s403", "authorization_required"},
      {"s404", "wrong_endpoint"},       {"ok/api/", "wrong_endpoint"},
      {"s500", "unverified"},           {"s204", "unverified"},
      {"large", "unverified"},          {"stream", "unverified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto checked = check_home_assistant(address(c.base));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->state, c.state);
  }
}

TEST_F(HomeAssistantProbeTest, NoReplyIsUnreachableWithinTheLimit) {
  HomeAssistantProbeOptions quick;
  // 300 ms keeps the slow case short. The result must equal home_assistant_unreachable() exactly,
  // state and message.
  quick.limit = std::chrono::milliseconds(300);
  auto slow = check_home_assistant(address("slow"), quick);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, home_assistant_unreachable());

  httplib::Server closed;
  // Binding and then stopping leaves a port with no listener, so the probe meets a refused
  // connection, which is also unreachable.
  const int free_port = closed.bind_to_any_port("127.0.0.1");
  closed.stop();
  auto refused = check_home_assistant("http://127.0.0.1:" + std::to_string(free_port), quick);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, "unreachable");
  EXPECT_EQ(refused->message, "无法访问：请检查地址、局域网或 Home Assistant 是否运行。");
}

TEST(HomeAssistantClassifyTest, EveryStateHasItsMessage) {
  const struct {
    long status;
    std::optional<std::string> body;
    model::HomeAssistantCheck check;
  } cases[] = {
      {200, R"({"message":"API running."})",
       {"api_reachable", "Home Assistant API 可访问；MCP 仍需单独配置和授权，尚未连接。"}},
      {200, std::nullopt, {"unverified", "地址有响应，但无法确认 Home Assistant API；请核对地址与代理设置。"}},
      {401, std::nullopt, {"authorization_required", "地址可访问，接口要求授权；尚未确认 Home Assistant 身份或 MCP 连接。"}},
      {404, std::nullopt, {"wrong_endpoint", "未找到 API，请确认填写的是 Home Assistant 实例根地址。"}},
      {302, R"({"message":"API running."})",
       {"unverified", "地址有响应，但无法确认 Home Assistant API；请核对地址与代理设置。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The 302 case carries the correct body and still gives unverified: only a 200 with that body
    // counts as api_reachable.
    EXPECT_EQ(classify_home_assistant_reply(c.status, c.body), c.check);
  }
  // Encoding puts state before message, and 403 shares the 401 text.
  EXPECT_EQ(base::json::encode(classify_home_assistant_reply(403, std::nullopt)).value_or("?"),
            R"({"state":"authorization_required","message":"地址可访问，接口要求授权；尚未确认 Home Assistant 身份或 MCP 连接。"})");
}

}  // namespace
}  // namespace quelto::app::integrations
