/*
 * Sends two kinds of one-way POST requests to the assistant's bridge through bridge_request and
 * turns each reply's status into an outcome. send_radezer_chat checks in order that the module is
 * on, that the trimmed text is non-empty and that not_the_child finds the port's single listener
 * to be the managed child; only then does it post the text to /chat and map any failure to a user
 * message. relay_ai_work_action takes its path, body and timeout from work_action_request, posts,
 * and reports the outcome only through the log and the results hook. default_chat_deps wires the
 * module switch, the child identity query and the port lookup to process-wide runtime and
 * settings.
 */
#include "app/assistant/assistant_chat.h"

#include "app/assistant/bridge_peer.h"
#include "app/settings/feature_modules.h"
#include "base/json/writer.h"
#include "base/unicode.h"

namespace quelto::app::assistant {
namespace {

// Builds a one-member JSON object; if the writer's finish fails, the result is an empty string and
// the request goes out with an empty body.
std::string compact_object(std::string_view key, std::string_view value) {
  base::json::Writer w;
  w.begin_object();
  w.key(key);
  w.string(value);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

// Why the bridge port is not the managed child's, or none when it is (shown after the
// unreachable text).
std::optional<std::string> not_the_child(const ChatDeps& deps) {
  // The outer result fails when the query itself failed; an empty optional means no child is
  // running. Each case gets its own reason text.
  auto identity = deps.identity();
  if (!identity) return std::string("无法查询岚宝进程");
  if (!*identity) return std::string("岚宝未运行");
  const BridgePortOwner owner = deps.port_owner((*identity)->pid);
  // not_listening and unknown return reasons that name the port; only single falls through to the
  // pid comparison below.
  switch (owner.kind) {
    case BridgePortOwner::Kind::not_listening:
      return "端口 " + std::to_string(deps.port) + " 无人监听";
    case BridgePortOwner::Kind::unknown:
      return "无法确认端口 " + std::to_string(deps.port) + " 的监听进程";
    case BridgePortOwner::Kind::single:
      break;
  }
  // Which process it is would take reading every process's descriptors: it is not named.
  if (owner.pid != (*identity)->pid) return "端口 " + std::to_string(deps.port) + " 由其他进程监听，不是岚宝";
  // No reason only when exactly one process listens and its pid equals the running child's pid.
  return std::nullopt;
}

}  // namespace

// Codes absent from the table, such as 306 or 509, give none, and the chat error then prints a
// placeholder in place of the phrase.
std::optional<std::string_view> http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// The checks run before any connection, so an off module, blank text or a foreign listener never
// reaches the network.
base::Expected<std::string, std::string> send_radezer_chat(std::string_view text, const ChatDeps& deps) {
  if (!deps.module_on()) return base::fail(std::string(kChatModuleOff));
  const std::string trimmed = base::unicode_trim(text);
  if (trimmed.empty()) return base::fail(std::string(kChatNothingToSend));
  if (auto why = not_the_child(deps)) return base::fail(std::string(kChatUnreachable) + *why);
  // The listener was the child's a moment ago; the text goes only over a connection whose
  // server end the child holds.
  auto reply = bridge_request(BridgeRequest{.method = "POST",
                                            .path = "/chat",
                                            .body = compact_object("text", trimmed),
                                            .origin = std::nullopt,
                                            .timeout = std::chrono::milliseconds(5000),
                                            .read_body = false,
                                            .port = deps.port,
                                            .admit_peer = managed_child_check(deps.identity, deps.served_by)});
  // A client that cannot be built gets its own prefix; any other failure is shown as unreachable,
  // followed by the request's error text.
  if (!reply) {
    if (reply.error().kind == BridgeFailure::Kind::client) {
      return base::fail(std::string(kChatClientFailed) + reply.error().text);
    }
    return base::fail(std::string(kChatUnreachable) + reply.error().text);
  }
  // Any 2xx counts as delivered. Otherwise, for 503 the message is the bridge-error prefix plus
  // "503 Service Unavailable)", and that closing parenthesis matches the "(HTTP " inside the
  // prefix.
  if (reply->status >= 200 && reply->status <= 299) return std::string("ok");
  const auto phrase = http_reason_phrase(reply->status);
  return base::fail(std::string(kChatBridgeError) + std::to_string(reply->status) + " " +
                    std::string(phrase.value_or("<unknown status code>")) + ")");
}

// Action names are not checked. "listen-toggle" becomes mode toggle on /listen-mode; every other
// name goes as the action member to /ai-work-action. Only "codex-dictation" waits 55 seconds, and
// all others wait 8.
WorkActionRequest work_action_request(std::string_view action) {
  if (action == "listen-toggle") {
    return {.path = "/listen-mode", .body = compact_object("mode", "toggle"), .timeout = std::chrono::seconds(8)};
  }
  const auto timeout = action == "codex-dictation" ? std::chrono::seconds(55) : std::chrono::seconds(8);
  return {.path = "/ai-work-action", .body = compact_object("action", action), .timeout = timeout};
}

void relay_ai_work_action(const std::string& action, const RelayDeps& deps) {
  const WorkActionRequest request = work_action_request(action);
  auto reply = bridge_request(BridgeRequest{.method = "POST",
                                            .path = request.path,
                                            .body = request.body,
                                            .origin = std::nullopt,
                                            .timeout = request.timeout,
                                            .read_body = false,
                                            .port = deps.port,
                                            .admit_peer = deps.admit_peer});
  // A client that cannot be built ends the relay silently.
  if (!reply && reply.error().kind == BridgeFailure::Kind::client) return;
  // A non-client failure such as a timeout still counts here: result is false, but the results
  // hook and the log below still run.
  const bool result = reply && reply->status >= 200 && reply->status <= 299;
  // The two completion actions open the results whether or not the request succeeded, provided a
  // hook is set.
  if ((action == "view-completion" || action == "next-completion") && deps.show_work_results) {
    deps.show_work_results();
  }
  if (deps.log) deps.log("ai_work_action action=" + action + " result=" + (result ? "true" : "false"));
}

// served_by and port keep their header defaults. port_owner always looks at assistant_bridge_port
// for the given child pid.
ChatDeps default_chat_deps() {
  ChatDeps deps;
  deps.module_on = [] {
    return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.radezer; });
  };
  deps.identity = [] { return assistant_runtime().query_assistant_process_identity(); };
  deps.port_owner = [](std::uint32_t child) { return bridge_port_owner(child, assistant_bridge_port()); };
  return deps;
}

}  // namespace quelto::app::assistant
