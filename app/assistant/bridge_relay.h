#pragma once
// `send_radezer_bridge_request`: a page's request to the assistant bridge, made by the back
// end so that what it carries (tokens, passwords, access codes, a service's env and headers)
// reaches the managed assistant child and no other process. A page cannot choose its
// connections: its browser may reuse one a program that listened on the port earlier still
// holds. Here each request opens a new connection, and only when that very connection's
// server end is owned by the managed child is the request sent on it; it is never reused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "app/assistant/radezer_process.h"
#include "base/json/value.h"
#include "base/result.h"

namespace quelto::app::assistant {

// Every failure, as the pages word an assistant that does not answer.
inline constexpr std::string_view kBridgeRelayUnreachable = "无法连接岚宝，请确认岚宝已启动";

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
// else GET; a GET carries no body); any JSON value is a body (null too), an absent one none;
// `timeoutMs` an integer, clamped. A refusal reads as the other commands' argument errors.
base::Expected<BridgeRelayRequest, std::string> parse_bridge_relay_args(std::string_view command,
                                                                        const base::json::Value& args);

struct BridgeRelayDeps {
  std::function<base::Result<std::optional<AssistantProcessIdentity>>()> identity;
  // The process owning the server's end of a connection just made; none when unknown.
  std::function<std::optional<std::uint32_t>(const BridgeConnection&)> connection_peer;
  // The origin the front end is served under, sent as `Origin` (none when empty).
  std::function<std::string()> origin;
  std::function<void(std::string)> log;
  std::uint16_t port = assistant_bridge_port();
};

// The managed child from the assistant runtime, the connection table's owner.
BridgeRelayDeps default_bridge_relay_deps(std::function<void(std::string)> log, std::function<std::string()> origin);

// The reply as the page's own request gives it, {"status", "body" (the reply parsed as JSON,
// or null), "isJson"}, any status (a redirect is not followed); kBridgeRelayUnreachable when
// no child runs, the connection's peer is not the child or cannot be told, or the exchange
// fails (connection, time limit, a body over kMaxBridgeReplyBytes). The body is never logged.
base::Expected<base::json::Value, std::string> send_radezer_bridge_request(const BridgeRelayRequest& request,
                                                                           const BridgeRelayDeps& deps);

}  // namespace quelto::app::assistant
