// The back end's bridge request for what a page must send to the managed assistant alone:
// its arguments, the check of the very connection it would go over (a listener that is not
// the managed child receives no byte) and the reply as the page's own request reads it.

#include "app/assistant/bridge_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/assistant/bridge_transfers.h"
#include "app/assistant/tests/fake_bridge.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unique_fd.h"
#include "test-support/eventually.h"
#include "test-support/free_port.h"
#include "test-support/joining_thread.h"

namespace quelto::app::assistant {
namespace {

using base::UniqueFd;
using fakes::FakeBridge;
using fakes::FakeReply;
using fakes::json_reply;

constexpr const char* kRelayCommand = "send_radezer_bridge_request";
constexpr const char* kRelayOrigin = "http://127.0.0.1:17931";

base::json::Value relay_json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : base::json::Value();
}

std::string relay_compact(const base::json::Value& value) { return base::json::to_compact(value).value_or("(unwritable)"); }

// --- Arguments -----------------------------------------------------------------------------

TEST(BridgeRelayArgs, MethodBodyAndTimeLimit) {
  const struct {
    const char* args;
    const char* method;
    std::optional<std::string> body;
    long long timeout_ms;
  } cases[] = {
      {R"({"path":"/status"})", "GET", std::nullopt, 15000},
      {R"({"path":"/home-lan/status?x=1","method":null,"timeoutMs":null,"body":{"b":[1,"二"],"a":true}})", "POST",
       R"({"a":true,"b":[1,"二"]})", 15000},
      // A null body is a body, as the page's own request sends it.
      {R"({"path":"/x","body":null})", "POST", "null", 15000},
      {R"({"path":"/x","body":"text"})", "POST", R"("text")", 15000},
      {R"({"path":"/x","method":"POST"})", "POST", std::nullopt, 15000},
      {R"({"path":"/x","method":"GET","timeoutMs":2000})", "GET", std::nullopt, 2000},
      {R"({"path":"/","timeoutMs":0})", "GET", std::nullopt, 1},
      {R"({"path":"/","timeoutMs":-40})", "GET", std::nullopt, 1},
      {R"({"path":"/","timeoutMs":305000})", "GET", std::nullopt, 305000},
      {R"({"path":"/","timeoutMs":9007199254740991})", "GET", std::nullopt, 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto request = parse_bridge_relay_args(kRelayCommand, relay_json(c.args));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->body, c.body);
    EXPECT_EQ(request->timeout.count(), c.timeout_ms);
  }
}

TEST(BridgeRelayArgs, RefusalsNameTheArgument) {
  const struct {
    const char* args;
    const char* key;
  } cases[] = {
      {R"({})", "path"},
      {R"({"path":null})", "path"},
      {R"({"path":5})", "path"},
      {R"({"path":""})", "path"},
      {R"({"path":"status"})", "path"},
      {R"({"path":"http://127.0.0.1:1/x"})", "path"},
      {R"({"path":"/a b"})", "path"},
      {R"({"path":"/a#b"})", "path"},
      {R"({"path":"/a\tb"})", "path"},
      {R"({"path":"/a\r\nX-Injected: 1"})", "path"},
      {R"({"path":"/a\u0000"})", "path"},
      {R"({"path":"/a\u007f"})", "path"},
      {R"({"path":"/x","method":"PUT"})", "method"},
      {R"({"path":"/x","method":"get"})", "method"},
      {R"({"path":"/x","method":1})", "method"},
      {R"({"path":"/x","method":"GET","body":{}})", "method"},
      {R"({"path":"/x","timeoutMs":1.5})", "timeoutMs"},
      {R"({"path":"/x","timeoutMs":"100"})", "timeoutMs"},
      {R"({"path":"/x","timeoutMs":1e3})", "timeoutMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto request = parse_bridge_relay_args(kRelayCommand, relay_json(c.args));
    ASSERT_FALSE(request);
    const std::string prefix = std::string("invalid args `") + c.key + "` for command `" + kRelayCommand + "`: ";
    EXPECT_TRUE(request.error().starts_with(prefix)) << request.error();
  }
}

// A body is kept while its call is under way: one over the limit is refused before anything
// is started, as the other argument errors are. The limit is the body's compact JSON.
TEST(BridgeRelayArgs, ABodyOverItsLimitIsRefused) {
  const std::string at_limit(kBridgeRelayMaxBodyBytes - 2, 'x');  // with its quotes, the limit
  const auto body_of = [](const std::string& text) {
    base::json::Object args;
    args.set("path", base::json::Value("/mcp-services"));
    args.set("body", base::json::Value(text));
    return base::json::Value(std::move(args));
  };
  const auto taken = parse_bridge_relay_args(kRelayCommand, body_of(at_limit));
  ASSERT_TRUE(taken) << taken.error().substr(0, 200);
  EXPECT_EQ(taken->body->size(), kBridgeRelayMaxBodyBytes);

  const auto refused = parse_bridge_relay_args(kRelayCommand, body_of(at_limit + "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("invalid args `body` for command `") + kRelayCommand +
                                 "`: invalid value: a body of at most 1048576 bytes as JSON was expected");
}

// --- The peer check ------------------------------------------------------------------------

// A plain listener on a free loopback port that keeps every byte its connections carry.
class ByteRecorder {
 public:
  ByteRecorder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }

  struct Taken {
    int connections = 0;
    std::string bytes;
  };
  // The connections made so far, each read to its end (the client has closed it).
  Taken take() {
    Taken taken;
    for (;;) {
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return taken;
      ++taken.connections;
      char buffer[4096];
      for (;;) {
        pollfd p{.fd = client.get(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(quelto::testing::kPatience.count())) <= 0) {
          ADD_FAILURE() << "the connection was never closed";
          break;
        }
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        taken.bytes.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

AssistantProcessIdentity identity_of(std::uint32_t pid) {
  return AssistantProcessIdentity{.pid = pid, .start_time = 7, .image_path = "/x/radezer/runtime/pythonw.exe"};
}

struct RelayFixture {
  // The managed child as the runtime reports it when a call comes, and as the system reads its
  // id once the connection's owner was read (`child` again, unless `later` is set).
  std::optional<AssistantProcessIdentity> child = identity_of(static_cast<std::uint32_t>(::getpid()));
  std::optional<std::optional<AssistantProcessIdentity>> later;
  bool query_fails = false;
  bool owner_unreadable = false;
  std::vector<std::string> lines;

  BridgeRelayDeps deps(std::uint16_t port) {
    BridgeRelayDeps d;
    d.identity = [this]() -> base::Result<std::optional<AssistantProcessIdentity>> {
      if (query_fails) return base::fail(base::Error{5, "Access is denied."});
      return child;
    };
    d.served_by = [this](std::uint32_t pid, const BridgeConnection& c) {
      return !owner_unreadable && connection_served_by(pid, c);
    };
    d.process_now = [this](std::uint32_t pid) -> std::optional<AssistantProcessIdentity> {
      if (later) return *later;
      if (child && child->pid == pid) return child;
      return std::nullopt;
    };
    d.origin = [] { return std::string(kRelayOrigin); };
    d.log = [this](std::string line) { lines.push_back(std::move(line)); };
    d.port = port;
    return d;
  }
};

// The log line of a refused call to `port` checked against the child `owned`.
std::string refusal_line(std::uint16_t port, std::uint32_t owned) {
  return "radezer_bridge_request path=/attendance-account peer=127.0.0.1:" + std::to_string(port) +
         " owned_pid=" + std::to_string(owned) + " peer_verified=false";
}

BridgeRelayRequest secret_login() {
  return BridgeRelayRequest{.path = "/attendance-account?from=page",
                            .method = "POST",
                            .body = R"({"action":"login","password":"s3cret"})",
                            .timeout = std::chrono::milliseconds(15000)};
}

TEST(BridgeRelay, AListenerThatIsNotTheChildGetsNoByte) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(::getppid());
  const struct {
    const char* name;
    void (*arrange)(RelayFixture&);
    int connections;
    std::optional<std::uint32_t> owned;  // the child the logged refusal names; none: no line
  } cases[] = {
      {"the listener is another process than the child",
       [](RelayFixture& f) { f.child = identity_of(static_cast<std::uint32_t>(::getppid())); }, 1, other},
      {"the connection's owner cannot be read", [](RelayFixture& f) { f.owner_unreadable = true; }, 1, self},
      {"the child was replaced while the owner was read",
       [](RelayFixture& f) {
         AssistantProcessIdentity replaced = *f.child;
         replaced.start_time = 8;
         f.later = replaced;
       },
       1, self},
      {"the child ended meanwhile", [](RelayFixture& f) { f.later = std::optional<AssistantProcessIdentity>(); }, 1,
       self},
      {"no managed child", [](RelayFixture& f) { f.child.reset(); }, 0, std::nullopt},
      {"the child cannot be queried", [](RelayFixture& f) { f.query_fails = true; }, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRecorder listener;
    RelayFixture f;
    c.arrange(f);
    const auto reply = send_radezer_bridge_request(secret_login(), f.deps(listener.port()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kBridgeRelayUnreachable);
    const ByteRecorder::Taken taken = listener.take();
    EXPECT_EQ(taken.connections, c.connections);
    EXPECT_EQ(taken.bytes, "");
    if (!c.owned) {
      EXPECT_TRUE(f.lines.empty());
    } else {
      EXPECT_EQ(f.lines, std::vector<std::string>{refusal_line(listener.port(), *c.owned)});
    }
  }
}

// Something else answering on the port refuses every call: the log names it once, not once
// per call, until the peer changes or a call gets through.
TEST(BridgeRelay, RefusalsAreLoggedOncePerChangeOfPeer) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(::getppid());
  ByteRecorder listener;
  FakeBridge bridge;
  RelayFixture f;
  const BridgeRelayDeps deps = f.deps(listener.port());
  BridgeRelayDeps to_child = deps;  // the same relay, its calls to where the child listens
  to_child.port = bridge.port();
  const auto call = [&](const BridgeRelayDeps& d, std::uint32_t child) {
    f.child = identity_of(child);
    return send_radezer_bridge_request(secret_login(), d).has_value();
  };

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call(deps, other));
  EXPECT_EQ(f.lines, std::vector<std::string>{refusal_line(listener.port(), other)});
  // Another child: another peer.
  EXPECT_FALSE(call(deps, 1));
  EXPECT_FALSE(call(deps, 1));
  EXPECT_EQ(f.lines.size(), 2u);
  // A call that got through ends the run: the same refusal as before is logged again.
  EXPECT_TRUE(call(to_child, self));
  EXPECT_FALSE(call(deps, 1));
  EXPECT_EQ(f.lines, (std::vector<std::string>{refusal_line(listener.port(), other), refusal_line(listener.port(), 1),
                                               refusal_line(listener.port(), 1)}));
  EXPECT_EQ(listener.take().connections, 6);
}

// A launch holds the runtime's lock while it prepares and spawns the child: a call already
// under way on the transfer thread goes on meanwhile. Its child was read when it came; on the
// connection, that the id still names that process is read from the system.
TEST(BridgeRelay, ACallUnderWayDoesNotWaitForALaunch) {
  FakeBridge bridge(json_reply(200, R"({"ok":true})"));
  RelayFixture f;
  // The runtime as a launch holds it: a query after the first waits until the launch ends.
  struct Launch {
    std::mutex m;
    std::condition_variable cv;
    bool under_way = false;
    int queries = 0;
  };
  auto launch = std::make_shared<Launch>();
  BridgeRelayDeps deps = f.deps(bridge.port());
  deps.identity = [launch, child = *f.child]() -> base::Result<std::optional<AssistantProcessIdentity>> {
    std::unique_lock lock(launch->m);
    if (launch->queries++ == 0) {
      launch->under_way = true;  // begins as soon as the call has read its child
      return child;
    }
    if (!launch->cv.wait_for(lock, quelto::testing::kPatience, [&] { return !launch->under_way; })) {
      return base::fail(base::Error{1460, "This operation returned because the timeout period expired."});
    }
    return child;
  };
  const auto end_launch = [launch] {
    std::lock_guard lock(launch->m);
    launch->under_way = false;
    launch->cv.notify_all();
  };
  BridgeTransferLoop loop;
  deps.transfers = &loop;
  // Ended before the loop is: its thread is never left waiting for it.
  struct EndsTheLaunch {
    std::function<void()> end;
    ~EndsTheLaunch() { end(); }
  } ends{end_launch};

  struct Answer {
    std::mutex m;
    std::optional<BridgeRelayResult> result;
    bool during_launch = false;
  };
  auto answer = std::make_shared<Answer>();
  start_radezer_bridge_request(secret_login(), deps, "main", std::chrono::steady_clock::now(),
                               [answer, launch](BridgeRelayResult result) {
                                 bool during;
                                 {
                                   std::lock_guard lock(launch->m);
                                   during = launch->under_way;
                                 }
                                 std::lock_guard lock(answer->m);
                                 answer->result = std::move(result);
                                 answer->during_launch = during;
                               });
  ASSERT_TRUE(quelto::testing::eventually([&] {
    std::lock_guard lock(answer->m);
    return answer->result.has_value();
  }));
  std::lock_guard lock(answer->m);
  ASSERT_TRUE(*answer->result) << answer->result->error();
  EXPECT_EQ(relay_compact(**answer->result), R"({"body":{"ok":true},"isJson":true,"status":200})");
  EXPECT_TRUE(answer->during_launch);
}

// The transfer thread only moves bytes. Long replies whose completions are held (as a page's
// answer that takes long would hold them) leave it free: a short call beside them gets its
// reply while they are held, and each long one is its whole reply once let go, however long
// it waited.
TEST(BridgeRelay, AShortCallIsAnsweredBesideLongRepliesWhoseCompletionsAreHeld) {
  constexpr int kLong = 8;
  const std::string long_text(std::size_t{256} << 10, 'x');  // over the short replies' 64 KiB
  FakeBridge long_bridge(json_reply(200, "\"" + long_text + "\""));
  FakeBridge short_bridge(json_reply(200, R"({"ok":true})"));
  RelayFixture f;
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    int begun = 0;
    std::vector<BridgeRelayResult> long_results;
    std::optional<BridgeRelayResult> short_result;
  };
  auto held = std::make_shared<Held>();
  const auto let_go = [held] {
    std::lock_guard lock(held->m);
    held->let_go = true;
    held->cv.notify_all();
  };
  BridgeTransferLoop loop;
  // Let go before the loop ends, whatever the test came to.
  struct LetsGo {
    std::function<void()> let_go;
    ~LetsGo() { let_go(); }
  } lets_go{let_go};

  BridgeRelayDeps to_long = f.deps(long_bridge.port());
  to_long.transfers = &loop;
  const BridgeRelayRequest list{.path = "/mcp-services", .method = "GET", .body = std::nullopt};
  for (int i = 0; i < kLong; ++i) {
    start_radezer_bridge_request(list, to_long, "main", std::chrono::steady_clock::now(), [held](BridgeRelayResult result) {
      std::unique_lock lock(held->m);
      ++held->begun;
      held->cv.wait_for(lock, quelto::testing::kPatience, [&] { return held->let_go; });
      held->long_results.push_back(std::move(result));
    });
  }
  // Every long reply was asked for, and a completion is held.
  ASSERT_TRUE(quelto::testing::eventually([&] {
    std::lock_guard lock(held->m);
    return long_bridge.requests_sent() == kLong && held->begun > 0;
  }));

  BridgeRelayDeps to_short = f.deps(short_bridge.port());
  to_short.transfers = &loop;
  start_radezer_bridge_request(BridgeRelayRequest{.path = "/status", .method = "GET", .body = std::nullopt}, to_short,
                               "main", std::chrono::steady_clock::now(), [held](BridgeRelayResult result) {
                                 std::lock_guard lock(held->m);
                                 held->short_result = std::move(result);
                                 held->cv.notify_all();
                               });
  ASSERT_TRUE(quelto::testing::eventually([&] {
    std::lock_guard lock(held->m);
    return held->short_result.has_value();
  }));
  {
    std::lock_guard lock(held->m);
    EXPECT_FALSE(held->let_go);
    ASSERT_TRUE(*held->short_result) << held->short_result->error();
    EXPECT_EQ(relay_compact(**held->short_result), R"({"body":{"ok":true},"isJson":true,"status":200})");
  }

  let_go();
  ASSERT_TRUE(quelto::testing::eventually([&] {
    std::lock_guard lock(held->m);
    return held->long_results.size() == kLong;
  }));
  std::lock_guard lock(held->m);
  for (const BridgeRelayResult& result : held->long_results) {
    ASSERT_TRUE(result) << result.error();
    const base::json::Value* body = result->get("body");
    ASSERT_TRUE(body != nullptr && body->as_string() != nullptr);
    EXPECT_TRUE(*body->as_string() == long_text);
  }
}

// The test process stands for the managed child: its own listener is the child's.
TEST(BridgeRelay, TheChildGetsThePagesRequest) {
  FakeBridge bridge(json_reply(200, R"({"ok":true,"user":{"name":"u"}})"));
  RelayFixture f;
  const auto reply = send_radezer_bridge_request(secret_login(), f.deps(bridge.port()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(relay_compact(*reply), R"({"body":{"ok":true,"user":{"name":"u"}},"isJson":true,"status":200})");
  EXPECT_TRUE(f.lines.empty());
  ASSERT_EQ(bridge.requests().size(), 1u);
  const std::string request = bridge.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /attendance-account?from=page HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find(std::string("\r\nOrigin: ") + kRelayOrigin + "\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Expect:"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + *secret_login().body)) << request;

  const auto status = send_radezer_bridge_request(
      BridgeRelayRequest{.path = "/home-lan/status", .method = "GET", .body = std::nullopt}, f.deps(bridge.port()));
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(bridge.requests().size(), 2u);
  EXPECT_TRUE(bridge.requests()[1].starts_with("GET /home-lan/status HTTP/1.1\r\n"));
  EXPECT_EQ(bridge.requests()[1].find("Content-Type"), std::string::npos);
}

TEST(BridgeRelay, RepliesAsThePageReadsThem) {
  const struct {
    const char* name;
    FakeReply reply;
    std::string result;
  } cases[] = {
      {"an error status", json_reply(409, R"({"ok":false,"error":"米家直连未就绪"})"),
       R"({"body":{"error":"米家直连未就绪","ok":false},"isJson":true,"status":409})"},
      {"not JSON", json_reply(200, "<html>busy</html>"), R"({"body":null,"isJson":false,"status":200})"},
      {"empty", json_reply(204, ""), R"({"body":null,"isJson":false,"status":204})"},
      {"a redirect, not followed",
       FakeReply{.bytes = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
       R"({"body":null,"isJson":false,"status":302})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(c.reply);
    RelayFixture f;
    const auto reply = send_radezer_bridge_request(secret_login(), f.deps(bridge.port()));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(relay_compact(*reply), c.result);
    EXPECT_EQ(bridge.requests().size(), 1u);
  }
}

// The relay reads replies far over the 64 KiB of the status read (the MCP service list with
// its tools grows past it): up to its own cap, whole; past it, its own text, not the
// unreachable one (the assistant runs and answered).
TEST(BridgeRelay, ALongReplyComesWholeUpToTheRelaysCap) {
  const struct {
    const char* name;
    std::size_t text_bytes;  // the JSON string's, its two quotes aside
    bool read;
  } cases[] = {
      {"several MiB", std::size_t{5} << 20, true},
      {"exactly the cap", kBridgeRelayMaxReplyBytes - 2, true},
      {"one byte over the cap", kBridgeRelayMaxReplyBytes - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.text_bytes, 'x');
    for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
    FakeBridge bridge(json_reply(200, "\"" + text + "\""));
    RelayFixture f;
    const auto reply = send_radezer_bridge_request(secret_login(), f.deps(bridge.port()));
    if (!c.read) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), kBridgeRelayReplyTooLarge);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    const base::json::Value* body = reply->get("body");
    ASSERT_NE(body, nullptr);
    ASSERT_NE(body->as_string(), nullptr);
    EXPECT_TRUE(*body->as_string() == text);
  }
}

// The cap is each request's own: the status read and the configuration calls keep 64 KiB,
// whatever the relay reads, and the failure names the cap that was passed.
TEST(BridgeRequest, EachRequestReadsUpToItsOwnCap) {
  const struct {
    const char* name;
    std::optional<std::size_t> cap;  // none: the default
    std::size_t body_bytes;
    std::string failure;  // none when read
  } cases[] = {
      {"the default, exactly", std::nullopt, kMaxBridgeReplyBytes, ""},
      {"the default, one byte over", std::nullopt, kMaxBridgeReplyBytes + 1, "reply body over 65536 bytes"},
      {"a larger cap", kBridgeRelayMaxReplyBytes, kMaxBridgeReplyBytes + 1, ""},
      {"a smaller cap", 1000, 1001, "reply body over 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.body_bytes, ' ');
    FakeBridge bridge(json_reply(200, body));
    BridgeRequest request{.path = "/status", .read_body = true, .port = bridge.port(), .admit_peer = admit_any_peer};
    if (c.cap) request.max_reply_bytes = *c.cap;
    const auto reply = bridge_request(request);
    if (c.failure.empty()) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->body.size(), c.body_bytes);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, BridgeFailure::Kind::oversize);
      EXPECT_EQ(reply.error().text, c.failure);
    }
  }
}

// A request whose peer check is missing is sent to nobody, as the loopback sender's is.
TEST(BridgeRequest, AMissingPeerCheckAdmitsNothing) {
  ByteRecorder listener;
  const auto reply = bridge_request(BridgeRequest{.path = "/status", .port = listener.port(), .admit_peer = nullptr});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, BridgeFailure::Kind::refused);
  EXPECT_EQ(listener.take().bytes, "");
}

TEST(BridgeRelay, AFailedExchangeKeepsItsKind) {
  const struct {
    const char* name;
    FakeReply reply;
    std::chrono::milliseconds timeout;
    std::string_view text;
  } cases[] = {
      {"a body over the relay's cap", json_reply(200, "\"" + std::string(kBridgeRelayMaxReplyBytes, 'x') + "\""),
       std::chrono::milliseconds(15000), kBridgeRelayReplyTooLarge},
      // Headers that never come: the request's own time limit ends it, and says so.
      {"no answer in time", FakeReply{.bytes = "", .keep_open = true}, std::chrono::milliseconds(200),
       kBridgeRelayTimedOut},
      // The assistant answered and closed before its reply's end: it runs, and says so.
      {"a body shorter than its length",
       FakeReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                          "Connection: close\r\n\r\n{\"services\":["},
       std::chrono::milliseconds(15000), kBridgeRelayReplyCutShort},
      {"a chunked body without its last chunk",
       FakeReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\nd\r\n{\"services\":[\r\n"},
       std::chrono::milliseconds(15000), kBridgeRelayReplyCutShort},
      // Closed with no reply begun: nothing says an assistant answered.
      {"closed before any reply", FakeReply{.bytes = ""}, std::chrono::milliseconds(15000), kBridgeRelayUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(c.reply);
    RelayFixture f;
    BridgeRelayRequest request = secret_login();
    request.timeout = c.timeout;
    const BridgeRelayDeps deps = f.deps(bridge.port());
    // Bounded should the request's own limit fail: the bridge then hangs up, and the test
    // fails instead of waiting for ever.
    quelto::testing::TestTask<BridgeRelayResult> call([&] { return send_radezer_bridge_request(request, deps); },
                                                      [&bridge] { bridge.hang_up(); });
    const auto reply = call.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.text);
  }
  // Nothing listens at all.
  RelayFixture f;
  const std::uint16_t port = quelto::testing::free_loopback_port();
  ASSERT_NE(port, 0);
  const auto reply = send_radezer_bridge_request(secret_login(), f.deps(port));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kBridgeRelayUnreachable);
  EXPECT_TRUE(f.lines.empty());
}

}  // namespace
}  // namespace quelto::app::assistant
