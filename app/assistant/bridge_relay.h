#pragma once
// `send_radezer_bridge_request`: a page's request to the assistant bridge, made by the back
// end so that what it carries (tokens, passwords, access codes, a service's env and headers)
// reaches the managed assistant child and no other process. A page cannot choose its
// connections: its browser may reuse one a program that listened on the port earlier still
// holds. Here each request opens a new connection, and only when that very connection's
// server end is owned by the managed child is the request sent on it; it is never reused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "app/assistant/bridge_peer.h"
#include "app/assistant/radezer_process.h"
#include "base/json/value.h"
#include "base/result.h"

namespace quelto::app::assistant {

// The failures, each with its fixed text, which the page tells apart: not reachable (no child,
// a peer that is not the child or cannot be told, a failed exchange), no answer within the
// call's time limit, more calls under way than the relay takes, a reply body longer than the
// relay reads, and a reply that began and was cut short (the last two: the assistant runs and
// answered).
inline constexpr std::string_view kBridgeRelayUnreachable = "无法连接岚宝，请确认岚宝已启动";
inline constexpr std::string_view kBridgeRelayTimedOut = "岚宝响应超时，请稍后重试";
inline constexpr std::string_view kBridgeRelayBusy = "岚宝请求过多，请稍后重试";
inline constexpr std::string_view kBridgeRelayReplyTooLarge = "岚宝返回的数据过大，无法显示";
inline constexpr std::string_view kBridgeRelayReplyCutShort = "岚宝的响应不完整，请稍后重试";

// The longest reply body the relay reads: pages get lists (the MCP services with their tools,
// the work bench's items) that pass the 64 KiB of the status read and the configuration calls.
inline constexpr std::size_t kBridgeRelayMaxReplyBytes = std::size_t{8} << 20;
// The longest request body the relay takes (as compact JSON): what it keeps for a call under
// way is bounded, and what a page sends (settings, a service's definition) fits well within.
inline constexpr std::size_t kBridgeRelayMaxBodyBytes = std::size_t{1} << 20;
// The longest call the shell reads for the relay's command, the arguments' JSON as the page
// sends it: the body's limit and room for the path and the rest. A longer one is refused
// unread, with the body's argument refusal; one within it is parsed, and its body checked
// again as compact JSON (a text may grow when written again).
inline constexpr std::size_t kBridgeRelayMaxCallBytes = kBridgeRelayMaxBodyBytes + (std::size_t{64} << 10);

// The argument refusal of a body over kBridgeRelayMaxBodyBytes, for `command`.
std::string bridge_relay_body_refusal(std::string_view command);

// A request's time limit when the call names none, and the range a named one is clamped to
// (the longest call a page makes, the home LAN setup's last step at 305 s, fits).
inline constexpr std::chrono::milliseconds kBridgeRelayDefaultTimeout{15000};
inline constexpr std::chrono::milliseconds kBridgeRelayMinTimeout{1};
inline constexpr std::chrono::milliseconds kBridgeRelayMaxTimeout{600000};

struct BridgeRelayRequest {
  std::string path;                 // "/attendance-account", a query allowed
  std::string method;               // "GET" or "POST"
  std::optional<std::string> body;  // compact JSON, sent as application/json
  std::chrono::milliseconds timeout = kBridgeRelayDefaultTimeout;
};

// The call's arguments {path, method?, body?, timeoutMs?}: `path` starts with "/" and holds
// no control character, space or '#'; `method` is GET or POST (POST when a body is given,
// else GET; a GET carries no body); any JSON value is a body (null too), an absent one none,
// one over kBridgeRelayMaxBodyBytes as compact JSON refused; `timeoutMs` an integer, clamped. A
// refusal reads as the other commands' argument errors.
base::Expected<BridgeRelayRequest, std::string> parse_bridge_relay_args(std::string_view command,
                                                                        const base::json::Value& args);

class BridgeTransferLoop;

// The relay's refusals, logged once per change of peer: a refusal whose peer (the
// connection's server end and the managed child it was checked against) is the last one
// logged writes no line; an admitted call ends the run, so the next refusal is logged again.
class BridgeRelayRefusals {
 public:
  // Whether a refusal by `peer` is to be logged, recording it as the last one.
  bool first_of(std::string peer);
  void admitted();

 private:
  std::mutex m_;
  std::optional<std::string> last_;
};

struct BridgeRelayDeps {
  // The managed child, asked once per call before its transfer starts (a launch holds the
  // runtime's lock while it prepares and spawns; the transfer thread never waits for it).
  std::function<base::Result<std::optional<AssistantProcessIdentity>>()> identity;
  // Whether a process holds the server end of a connection just made.
  std::function<bool(std::uint32_t pid, const BridgeConnection&)> served_by = connection_served_by;
  // What a process id names now, read from the system: the child is still the same process.
  std::function<std::optional<AssistantProcessIdentity>(std::uint32_t pid)> process_now = running_process_identity;
  // The origin the front end is served under, sent as `Origin` (none when empty).
  std::function<std::string()> origin;
  std::function<void(std::string)> log;
  std::uint16_t port = assistant_bridge_port();
  // Where the command's requests run (bridge_relay_transfers() unless a test gives its own).
  BridgeTransferLoop* transfers = nullptr;
  // Shared by every copy of these deps.
  std::shared_ptr<BridgeRelayRefusals> refusals = std::make_shared<BridgeRelayRefusals>();
};

// The managed child from the assistant runtime.
BridgeRelayDeps default_bridge_relay_deps(std::function<void(std::string)> log, std::function<std::string()> origin);

using BridgeRelayResult = base::Expected<base::json::Value, std::string>;

// The reply as the page's own request gives it, {"status", "body" (the reply parsed as JSON,
// or null), "isJson"}, any status (a redirect is not followed); kBridgeRelayTimedOut when no
// answer came within the time limit; kBridgeRelayReplyTooLarge for a reply body over
// kBridgeRelayMaxReplyBytes; kBridgeRelayReplyCutShort for a reply whose status came and
// whose connection failed before its end; kBridgeRelayUnreachable when no child runs, the
// connection's peer is not the child or cannot be told, or the exchange fails otherwise
// (connection, ended by the caller). The body is never logged. Blocks the calling thread.
BridgeRelayResult send_radezer_bridge_request(const BridgeRelayRequest& request, const BridgeRelayDeps& deps);

// The same on the transfer loop of `deps`: `done` is called once with the result, on a
// completion thread of the loop (which also reads the reply's JSON), or at once with
// kBridgeRelayBusy when the loop is full. `group` names the
// window that made the call and `arrived` is when the call came in, taken before the child
// was asked for: end_bridge_relay_calls(group, before) ends it when it arrived before `before`.
void start_radezer_bridge_request(const BridgeRelayRequest& request, const BridgeRelayDeps& deps, std::string group,
                                  std::chrono::steady_clock::time_point arrived,
                                  std::function<void(BridgeRelayResult)> done);

// Ends the calls of the window `group` that arrived before `before` on the process's transfer
// loop, those still on their way to it included: its page was reloaded or has gone. Each
// answers kBridgeRelayUnreachable.
void end_bridge_relay_calls(std::string_view group, std::chrono::steady_clock::time_point before);

}  // namespace quelto::app::assistant
