#include "app/assistant/bridge_relay.h"

#include <algorithm>
#include <utility>

#include "base/json/record.h"
#include "base/json/writer.h"

namespace quelto::app::assistant {
namespace {

using base::json::Value;

bool relay_path_byte_allowed(unsigned char c) { return c > 0x20 && c != 0x7F && c != '#'; }

// The path as a log line shows it: without its query, which may carry values.
std::string_view relay_logged_path(std::string_view path) { return path.substr(0, path.find('?')); }

base::Expected<BridgeRelayRequest, std::string> relay_arg_refusal(std::string_view command, std::string_view key,
                                                                  std::string_view why) {
  return base::fail(base::json::detail::arg_error_text(command, key, why));
}

}  // namespace

base::Expected<BridgeRelayRequest, std::string> parse_bridge_relay_args(std::string_view command,
                                                                        const Value& args) {
  BridgeRelayRequest request;
  auto path = base::json::decode_arg<std::string>(command, "path", args);
  if (!path) return base::fail(std::move(path).error());
  if (!path->starts_with('/') ||
      !std::all_of(path->begin(), path->end(), [](char c) { return relay_path_byte_allowed(static_cast<unsigned char>(c)); })) {
    return relay_arg_refusal(command, "path",
                             "invalid value: a path starting with \"/\" without control characters, spaces or '#' was expected");
  }
  request.path = std::move(*path);

  if (const Value* body = args.get("body")) {
    auto text = base::json::to_compact(*body);
    if (!text) return relay_arg_refusal(command, "body", text.error());
    request.body = std::move(*text);
  }

  auto method = base::json::decode_arg<std::optional<std::string>>(command, "method", args);
  if (!method) return base::fail(std::move(method).error());
  if (!*method) {
    request.method = request.body ? "POST" : "GET";
  } else if (**method == "GET" || **method == "POST") {
    request.method = std::move(**method);
  } else {
    return relay_arg_refusal(command, "method", "invalid value: \"" + **method + "\", expected GET or POST");
  }
  if (request.method == "GET" && request.body) {
    return relay_arg_refusal(command, "method", "invalid value: a GET request carries no body");
  }

  auto timeout = base::json::decode_arg<std::optional<std::int64_t>>(command, "timeoutMs", args);
  if (!timeout) return base::fail(std::move(timeout).error());
  if (*timeout) {
    request.timeout = std::chrono::milliseconds(
        std::clamp<std::int64_t>(**timeout, kBridgeRelayMinTimeout.count(), kBridgeRelayMaxTimeout.count()));
  }
  return request;
}

base::Expected<Value, std::string> send_radezer_bridge_request(const BridgeRelayRequest& request,
                                                               const BridgeRelayDeps& deps) {
  auto unreachable = [] { return base::fail(std::string(kBridgeRelayUnreachable)); };
  auto first = deps.identity();
  if (!first || !*first) return unreachable();
  const AssistantProcessIdentity child = **first;

  // The check runs on the connection the request would go over, before a byte of it is
  // sent. The child is asked for again after the owner was read: still the same process
  // (pid and start time), it was the same one while the owner was read.
  bool refused = false;
  auto admit = [&](const BridgeConnection& connection) {
    const std::optional<std::uint32_t> peer = deps.connection_peer(connection);
    auto again = deps.identity();
    const bool same_child = again && *again && same_assistant_process(child, **again);
    if (peer && *peer == child.pid && same_child) return true;
    refused = true;
    if (deps.log) {
      deps.log("radezer_bridge_request path=" + std::string(relay_logged_path(request.path)) +
               " peer_pid=" + (peer ? std::to_string(*peer) : std::string("unknown")) +
               " owned_pid=" + std::to_string(child.pid) + " peer_verified=false");
    }
    return false;
  };
  std::string origin = deps.origin ? deps.origin() : std::string();
  auto reply = bridge_request(BridgeRequest{.method = request.method,
                                            .path = request.path,
                                            .body = request.body,
                                            .origin = origin.empty() ? std::nullopt : std::optional(std::move(origin)),
                                            .timeout = request.timeout,
                                            .proxy = ProxyUse::none,
                                            .read_body = true,
                                            .port = deps.port,
                                            .follow_redirects = false,
                                            .admit_peer = admit});
  if (!reply || refused) return unreachable();

  auto parsed = parse_bridge_body(reply->body);
  base::json::Object result;
  result.set("status", Value(reply->status));
  result.set("isJson", Value(parsed.has_value()));
  result.set("body", parsed ? std::move(*parsed) : Value(nullptr));
  return Value(std::move(result));
}

BridgeRelayDeps default_bridge_relay_deps(std::function<void(std::string)> log, std::function<std::string()> origin) {
  BridgeRelayDeps deps;
  deps.identity = [] { return assistant_runtime().query_assistant_process_identity(); };
  deps.connection_peer = [](const BridgeConnection& connection) { return bridge_connection_peer(connection); };
  deps.origin = std::move(origin);
  deps.log = std::move(log);
  return deps;
}

}  // namespace quelto::app::assistant
