/*
 * Turns a page's relay call into a bridge request, and the bridge's reply into the JSON the page
 * gets. parse_bridge_relay_args checks the path, body, method and time limit. relay_bridge_request
 * wraps them in a BridgeRequest whose peer check admits only a connection served by the child read
 * when the call came. relay_result maps the reply or failure to the page's result.
 * send_radezer_bridge_request runs this on the calling thread, start_radezer_bridge_request on a
 * BridgeTransferLoop, and the deps' shared BridgeRelayRefusals keeps repeated refusals from
 * logging more than once.
 */
#include "app/assistant/bridge_relay.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/assistant/bridge_transfers.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace quelto::app::assistant {
namespace {

using base::json::Value;

// Controls, space (0x00 to 0x20), DEL and '#' are refused, while bytes from 0x80 up pass; so "/a
// b" fails on its space and "/x?y=1" passes.
bool relay_path_byte_allowed(unsigned char c) { return c > 0x20 && c != 0x7F && c != '#'; }

// The path as a log line shows it: without its query, which may carry values.
std::string_view relay_logged_path(std::string_view path) { return path.substr(0, path.find('?')); }

base::Expected<BridgeRelayRequest, std::string> relay_arg_refusal(std::string_view command, std::string_view key,
                                                                  std::string_view why) {
  return base::fail(base::json::detail::arg_error_text(command, key, why));
}

}  // namespace

std::string bridge_relay_body_refusal(std::string_view command) {
  return base::json::detail::arg_error_text(command, "body",
                                            "invalid value: a body of at most " +
                                                std::to_string(kBridgeRelayMaxBodyBytes) + " bytes as JSON was expected");
}

base::Expected<BridgeRelayRequest, std::string> parse_bridge_relay_args(std::string_view command,
                                                                        const Value& args) {
  BridgeRelayRequest request;
  auto path = base::json::decode_arg<std::string>(command, "path", args);
  if (!path) return base::fail(std::move(path).error());
  // An empty path fails starts_with. Each char is cast to unsigned char first, so bytes from 0x80
  // compare as 128 to 255 and not as negatives.
  if (!path->starts_with('/') ||
      !std::all_of(path->begin(), path->end(), [](char c) { return relay_path_byte_allowed(static_cast<unsigned char>(c)); })) {
    return relay_arg_refusal(command, "path",
                             "invalid value: a path starting with \"/\" without control characters, spaces or '#' was expected");
  }
  request.path = std::move(*path);

  // Any present value is a body, JSON null too. The size is checked on the compact text, which can
  // differ in length from what the page sent.
  if (const Value* body = args.get("body")) {
    auto text = base::json::to_compact(*body);
    if (!text) return relay_arg_refusal(command, "body", text.error());
    if (text->size() > kBridgeRelayMaxBodyBytes) return base::fail(bridge_relay_body_refusal(command));
    request.body = std::move(*text);
  }

  auto method = base::json::decode_arg<std::optional<std::string>>(command, "method", args);
  if (!method) return base::fail(std::move(method).error());
  // The method is decoded after the body so its default can follow it: a body with no method gives
  // POST, and neither gives GET.
  if (!*method) {
    request.method = request.body ? "POST" : "GET";
  } else if (**method == "GET" || **method == "POST") {
    request.method = std::move(**method);
  } else {
    return relay_arg_refusal(command, "method", "invalid value: \"" + **method + "\", expected GET or POST");
  }
  // Only an explicit GET with a body gets here, since the default never pairs them.
  if (request.method == "GET" && request.body) {
    return relay_arg_refusal(command, "method", "invalid value: a GET request carries no body");
  }

  auto timeout = base::json::decode_arg<std::optional<std::int64_t>>(command, "timeoutMs", args);
  if (!timeout) return base::fail(std::move(timeout).error());
  // An absent timeoutMs keeps the 15 s default. A given one is clamped to 1 to 600000 ms, so 0
  // becomes 1 ms and 900000 becomes 600000.
  if (*timeout) {
    request.timeout = std::chrono::milliseconds(
        std::clamp<std::int64_t>(**timeout, kBridgeRelayMinTimeout.count(), kBridgeRelayMaxTimeout.count()));
  }
  return request;
}

namespace {

// The request as it goes to the bridge: only over a connection whose server end `child` (the
// managed child when the call came) holds, the child's id still naming that process once the
// socket was looked at. Nothing here waits for the runtime or scans every process: it runs
// on the transfer thread, which every call under way shares.
BridgeRequest relay_bridge_request(const BridgeRelayRequest& request, const BridgeRelayDeps& deps,
                                   const AssistantProcessIdentity& child) {
  // The check holds copies of the seams and of `child`, so it tests the child read when the call
  // came even if the runtime changes before the connection is made.
  BridgePeerCheck admit = [served_by = deps.served_by, now = deps.process_now, log = deps.log, refusals = deps.refusals,
                           child, path = std::string(relay_logged_path(request.path))](const BridgeConnection& connection) {
    // An admitted connection clears the last refusal, so the next refusal is logged again.
    if (child_still_serves_connection(child, connection, served_by, now)) {
      if (refusals) refusals->admitted();
      return true;
    }
    const std::string peer = connection.peer_ip + ":" + std::to_string(connection.peer_port);
    // The key is the peer address, the child's pid and its start time (0 when absent). A refusal
    // matching the last key logged writes nothing, and without a refusals object every refusal is
    // logged.
    if (log && (!refusals || refusals->first_of(peer + " " + std::to_string(child.pid) + " " +
                                                std::to_string(child.start_time.value_or(0))))) {
      log("radezer_bridge_request path=" + path + " peer=" + peer + " owned_pid=" + std::to_string(child.pid) +
          " peer_verified=false");
    }
    return false;
  };
  // An absent origin seam, or one that returns empty, sends no Origin header.
  std::string origin = deps.origin ? deps.origin() : std::string();
  // The body is always read, up to 8 MiB, since the page gets it back.
  return BridgeRequest{.method = request.method,
                       .path = request.path,
                       .body = request.body,
                       .origin = origin.empty() ? std::nullopt : std::optional(std::move(origin)),
                       .timeout = request.timeout,
                       .read_body = true,
                       .max_reply_bytes = kBridgeRelayMaxReplyBytes,
                       .port = deps.port,
                       .admit_peer = std::move(admit)};
}

BridgeRelayResult relay_result(base::Expected<BridgeReply, BridgeFailure> reply) {
  if (!reply) {
    const BridgeFailure& failure = reply.error();
    // A time-out is tested before cut_short, so a failure flagged with both reports the time-out.
    // Client, refused, cancelled and other transport failures all fall through to unreachable.
    if (failure.kind == BridgeFailure::Kind::transport && failure.timed_out) {
      return base::fail(std::string(kBridgeRelayTimedOut));
    }
    if (failure.kind == BridgeFailure::Kind::oversize) return base::fail(std::string(kBridgeRelayReplyTooLarge));
    if (failure.kind == BridgeFailure::Kind::transport && failure.cut_short) {
      return base::fail(std::string(kBridgeRelayReplyCutShort));
    }
    return base::fail(std::string(kBridgeRelayUnreachable));
  }
  // Any status is passed through, redirects included. A body that is not one JSON value gives
  // isJson false and body null.
  auto parsed = parse_bridge_body(reply->body);
  base::json::Object result;
  result.set("status", Value(reply->status));
  result.set("isJson", Value(parsed.has_value()));
  result.set("body", parsed ? std::move(*parsed) : Value(nullptr));
  return Value(std::move(result));
}

// The managed child; a call made while none runs goes nowhere: it fails before a connection
// is made.
std::optional<AssistantProcessIdentity> running_child(const BridgeRelayDeps& deps) {
  // A failed query and an answer of no child both give none.
  if (!deps.identity) return std::nullopt;
  auto child = deps.identity();
  if (!child || !*child) return std::nullopt;
  return **child;
}

}  // namespace

BridgeRelayResult send_radezer_bridge_request(const BridgeRelayRequest& request, const BridgeRelayDeps& deps) {
  // The child is read before any connection is made, so with none running the port is never
  // touched.
  const auto child = running_child(deps);
  if (!child) return base::fail(std::string(kBridgeRelayUnreachable));
  return relay_result(bridge_request(relay_bridge_request(request, deps, *child)));
}

void start_radezer_bridge_request(const BridgeRelayRequest& request, const BridgeRelayDeps& deps, std::string group,
                                  std::chrono::steady_clock::time_point arrived,
                                  std::function<void(BridgeRelayResult)> done) {
  const auto child = running_child(deps);
  // With no child, `done` runs at once on the calling thread.
  if (!child) return done(base::fail(std::string(kBridgeRelayUnreachable)));
  BridgeTransferLoop& loop = deps.transfers != nullptr ? *deps.transfers : bridge_relay_transfers();
  // `done` is held in a shared pointer so the loop's completion and the full and failed branches
  // below can all reach it.
  auto finish = std::make_shared<std::function<void(BridgeRelayResult)>>(std::move(done));
  const BridgeTransferLoop::Start started = loop.start(
      relay_bridge_request(request, deps, *child), std::move(group), arrived,
      [finish](BridgeTransferLoop::Outcome outcome) { (*finish)(relay_result(std::move(outcome))); });
  // Either the loop or this switch calls `done`, never both: started hands it to the loop, full
  // answers busy and failed answers unreachable.
  switch (started) {
    case BridgeTransferLoop::Start::started:
      return;
    case BridgeTransferLoop::Start::full:
      return (*finish)(base::fail(std::string(kBridgeRelayBusy)));
    case BridgeTransferLoop::Start::failed:
      return (*finish)(base::fail(std::string(kBridgeRelayUnreachable)));
  }
}

// Only the last key is compared, not a history, so refusals alternating between two peers are
// logged every time.
bool BridgeRelayRefusals::first_of(std::string peer) {
  std::lock_guard lock(m_);
  if (last_ == peer) return false;
  last_ = std::move(peer);
  return true;
}

void BridgeRelayRefusals::admitted() {
  std::lock_guard lock(m_);
  last_.reset();
}

void end_bridge_relay_calls(std::string_view group, std::chrono::steady_clock::time_point before) {
  // Ends calls on the process's shared loop only, not on a loop given through deps.transfers.
  bridge_relay_transfers().cancel_group(group, before);
}

BridgeRelayDeps default_bridge_relay_deps(std::function<void(std::string)> log, std::function<std::string()> origin) {
  BridgeRelayDeps deps;
  // Only the identity query goes through the runtime. served_by and process_now read the system,
  // so the transfer thread never waits on the runtime's lock.
  deps.identity = [] { return assistant_runtime().query_assistant_process_identity(); };
  deps.served_by = connection_served_by;
  deps.process_now = running_process_identity;
  deps.origin = std::move(origin);
  deps.log = std::move(log);
  return deps;
}

}  // namespace quelto::app::assistant
