// Every request the program makes to the assistant's bridge goes straight to it, whatever
// proxy the environment names: a proxy would be a third party to what the bridge is told.
// The test process holds the bridge here, so it stands for the managed child.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/assistant/assistant_chat.h"
#include "app/assistant/bridge_peer.h"
#include "app/assistant/bridge_relay.h"
#include "app/assistant/radezer_config.h"
#include "app/assistant/tests/fake_bridge.h"
#include "app/integrations/alarm_confirmation.h"
#include "app/integrations/home_remote.h"
#include "base/clock.h"
#include "base/json/writer.h"
#include "test-support/scoped_env.h"

namespace quelto::app::assistant {
namespace {

using fakes::FakeBridge;
using fakes::json_reply;

// Sets the environment's proxy variables for the test's span, and restores them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env_.set(name, proxy);
    env_.unset("no_proxy");
    env_.unset("NO_PROXY");
  }

 private:
  quelto::testing::ScopedEnv env_;
};

// The identity carries this test process's pid, so a check comparing the listener's owning process
// with the child accepts the FakeBridge this process runs.
std::optional<AssistantProcessIdentity> this_process() {
  return AssistantProcessIdentity{.pid = static_cast<std::uint32_t>(::getpid()), .start_time = 7,
                                  .image_path = "/x/radezer/runtime/pythonw.exe"};
}

// The query always succeeds here; its Result never carries an error.
base::Result<std::optional<AssistantProcessIdentity>> query_this_process() { return this_process(); }

// The check the requests make of their connection, with this process as the managed child.
BridgePeerCheck held_by_this_process() { return managed_child_check(query_this_process, connection_served_by); }

// Ignores the pid asked about and reports this process as the port's single listener.
BridgePortOwner owned_by_this_process(std::uint32_t) {
  return BridgePortOwner{BridgePortOwner::Kind::single, static_cast<std::uint32_t>(::getpid())};
}

constexpr const char* kOrigin = "http://127.0.0.1:17931";

// A configuration reply holding every key the program reads.
std::string whole_config_reply() {
  // Builds {"ok":true,"values":{...}} with every key of kAssistantConfigKeys set to 1. If writing
  // fails, the reply is empty.
  base::json::Object values;
  for (const AssistantConfigKey& row : kAssistantConfigKeys) values.set(std::string(row.key), base::json::Value(1));
  base::json::Object body;
  body.set("ok", base::json::Value(true));
  body.set("values", base::json::Value(std::move(values)));
  return base::json::to_compact(base::json::Value(std::move(body))).value_or("");
}

// The proxy is itself a FakeBridge that answers 502. A request routed through it would be recorded
// there and would come back as a 502 instead of the expected outcome.
TEST(BridgeProxy, EveryBridgeRequestIgnoresTheEnvironmentsProxy) {
  // A proxy that would answer at once: a request sent through it comes back as its 502.
  FakeBridge proxy(json_reply(502, ""));
  ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));

  // Each case names a caller and the bridge's reply body. It also holds a call that runs that
  // caller's code against a port, plus the request line and caller-visible outcome expected.
  struct Case {
    const char* name;
    std::string reply;  // the bridge's JSON body
    // Makes the request against the bridge on `port`; what it came to, as the caller sees it.
    std::function<std::string(std::uint16_t port)> call;
    const char* request_line;
    const char* outcome;
  };
  const Case cases[] = {
      {"the capture window's chat", "{}",
       [](std::uint16_t port) {
         // Only module_on, identity, port_owner and port are set; this process is both the child
         // and the listener.
         ChatDeps deps;
         deps.module_on = [] { return true; };
         deps.identity = query_this_process;
         deps.port_owner = owned_by_this_process;
         deps.port = port;
         const auto sent = send_radezer_chat("你好", deps);
         return sent ? *sent : "error: " + sent.error();
       },
       "POST /chat HTTP/1.1", "ok"},
      {"the assistant's configuration", whole_config_reply(),
       [](std::uint16_t port) {
         ConfigDeps deps;
         deps.identity = query_this_process;
         deps.port_owner = owned_by_this_process;
         // Reports no update and no exit in progress.
         deps.updating = [] { return false; };
         deps.exiting = [] { return false; };
         deps.origin = [] { return std::string(kOrigin); };
         deps.port = port;
         const auto read = get_radezer_config(deps);
         return read ? std::string("ok") : "error: " + read.error();
       },
       "GET /config HTTP/1.1", "ok"},
      {"a page's bridge request", R"({"ok":true})",
       [](std::uint16_t port) {
         BridgeRelayDeps deps;
         deps.identity = query_this_process;
         // process_now reports this process for any pid, so a reread after the connection names
         // the same child.
         deps.process_now = [](std::uint32_t) { return this_process(); };
         deps.origin = [] { return std::string(kOrigin); };
         deps.port = port;
         const auto reply = send_radezer_bridge_request(
             BridgeRelayRequest{.path = "/home-lan/status", .method = "GET", .body = std::nullopt}, deps);
         // The reply is written as compact JSON so it compares as text with the expected outcome.
         return reply ? base::json::to_compact(*reply).value_or("?") : "error: " + reply.error();
       },
       "GET /home-lan/status HTTP/1.1", R"({"body":{"ok":true},"isJson":true,"status":200})"},
      {"a remote button's assistant action", "{}",
       [](std::uint16_t port) {
         std::string line;
         // No show_work_results callback: listen-toggle is not one of the actions that show
         // results.
         relay_ai_work_action("listen-toggle", RelayDeps{.show_work_results = {},
                                                         .log = [&](std::string l) { line = std::move(l); },
                                                         .port = port,
                                                         .admit_peer = held_by_this_process()});
         // The single log line the relay writes is the outcome.
         return line;
       },
       "POST /listen-mode HTTP/1.1", "ai_work_action action=listen-toggle result=true"},
      {"the alarm worker's poll", "{}",
       [](std::uint16_t port) {
         base::ManualClock clock;
         quelto::windows::AlarmConfirmationCache cache;
         std::vector<std::string> lines;
         integrations::AlarmWorkerDeps deps{.automation_on = [] { return true; },
                                            .request = {},
                                            .admit_peer = held_by_this_process(),
                                            .trusted = [] { return true; },
                                            .origin = [] { return std::string(kOrigin); },
                                            .log = [&](std::string l) { lines.push_back(std::move(l)); },
                                            .clock = &clock,
                                            .cache = &cache,
                                            .port = port};
         integrations::AlarmWorkerState state;
         integrations::run_alarm_confirmation_cycle(deps, state);
         // The first log line, or an empty string if the cycle logged nothing, is the outcome.
         return lines.empty() ? std::string() : lines.front();
       },
       "GET /clock-alarm-current HTTP/1.1", "alarm_confirmation phase=poll result=ok"},
      {"a smart-home remote key", R"({"message":"已开灯"})",
       [](std::uint16_t port) {
         std::string message;
         integrations::HomeRemoteDeps deps;
         // The message emitted from the bridge's reply is the outcome, here 已开灯 from the case's
         // body.
         deps.emit = [&](std::string_view m) { message = m; };
         deps.admit_peer = held_by_this_process();
         deps.trusted = [] { return true; };
         deps.origin = [] { return std::string(kOrigin); };
         deps.port = port;
         std::atomic<bool> in_flight{true};
         integrations::run_home_remote_dispatch(deps, std::string(64, 'a'), in_flight);
         return message;
       },
       "POST /home-remote HTTP/1.1", "已开灯"},
  };
  // Each case gets a fresh bridge answering 200 with its own body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(json_reply(200, c.reply));
    // Counted before the call, so the comparison below judges this case alone.
    const std::size_t proxied = proxy.requests().size();
    EXPECT_EQ(c.call(bridge.port()), c.outcome);
    // The request has ended: had it gone through the proxy, the proxy would have answered it.
    EXPECT_EQ(proxy.requests().size(), proxied);
    const std::vector<std::string> requests = bridge.requests();
    // Exactly one request reaches the bridge, and it starts with the case's request line followed
    // by CRLF.
    EXPECT_EQ(requests.size(), 1u);
    for (const std::string& request : requests) {
      EXPECT_TRUE(request.starts_with(std::string(c.request_line) + "\r\n")) << request;
    }
  }
  // Across all six cases, the proxy received nothing at all.
  EXPECT_EQ(proxy.requests().size(), 0u);
}

}  // namespace
}  // namespace quelto::app::assistant
