/*
 * Carries out a smart-home key press in two stages. dispatch_home_remote_key runs on the press
 * path: it accepts the press only for an rc001 or rc003 remote in the ready phase with the shared
 * in-flight flag clear, sets that flag, emits kHomeSending and hands a task to the spawn
 * dependency. That task, run_home_remote_dispatch, sends one POST of {"id": ...} to the bridge
 * through carry_out, logs one line, emits the final message and clears the flag.
 * app_home_remote_deps fills the dependencies from the application handle, and dependencies left
 * null are skipped or replaced by their defaults.
 */
#include "app/integrations/home_remote.h"

#include <utility>

#include "app/app_state.h"
#include "base/json/writer.h"
#include "base/thread.h"

namespace quelto::app::integrations {
namespace {

using assistant::BridgeFailure;
using assistant::BridgeRequest;

// Serialises {"id":"<id>"}; should the writer refuse, the body is an empty string and the request
// is still sent.
std::string request_body(std::string_view id) {
  base::json::Writer w;
  w.begin_object();
  w.key("id");
  w.string(id);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

struct Outcome {
  bool completed = false;
  std::string message;
};

// Maps one attempt to a final event text. An untrusted port, a transport failure, and a refused or
// cancelled request all give kHomeUnknown rather than a refusal. Only a reply with a 2xx status
// counts as completed.
Outcome carry_out(const HomeRemoteDeps& deps, const std::string& id) {
  // The command goes only to the managed child's bridge; anyone else on the port is a
  // bridge that could not be reached.
  const bool trusted = deps.trusted ? deps.trusted() : bridge_served_by_managed_child(deps.port);
  if (!trusted) return {false, std::string(kHomeUnknown)};
  BridgeRequest request{.method = "POST",
                        .path = "/home-remote",
                        .body = request_body(id),
                        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHomeRequestLimit),
                        .read_body = true,
                        .port = deps.port,
                        .admit_peer = deps.admit_peer};
  // The shell's origin is attached only when the dependency exists and returns a non-empty string;
  // otherwise the request keeps its default origin.
  if (deps.origin) {
    std::string origin = deps.origin();
    if (!origin.empty()) request.origin = std::move(origin);
  }
  auto reply = deps.request ? deps.request(request) : assistant::bridge_request(request);
  if (!reply) {
    switch (reply.error().kind) {
      case BridgeFailure::Kind::client:
        return {false, std::string(kHomeClientFailed)};
      case BridgeFailure::Kind::oversize:
        return {false, std::string(kHomeBadReply)};  // a 2xx body we cannot read whole
      case BridgeFailure::Kind::transport:
      case BridgeFailure::Kind::refused:
      case BridgeFailure::Kind::cancelled:
        return {false, std::string(kHomeUnknown)};
    }
  }
  // A status outside 200–299, such as 403 or 500, becomes kHomeRefused, and its body is never
  // parsed.
  if (reply->status < 200 || reply->status > 299) return {false, std::string(kHomeRefused)};
  auto body = assistant::parse_bridge_body(reply->body);
  if (!body) return {false, std::string(kHomeBadReply)};
  const base::json::Value* message = body->get("message");
  // A JSON string member "message" becomes the event text unchanged. A 2xx body without one, or
  // with a non-string value, still completes, with kHomePending.
  if (message != nullptr && message->is_string()) return {true, *message->as_string()};
  return {true, std::string(kHomePending)};
}

}  // namespace

MessageResult<void> dispatch_home_remote_key(const HomeRemoteDeps& deps, std::string_view id,
                                             const std::shared_ptr<std::atomic<bool>>& in_flight) {
  const model::ConnectionSnapshot snapshot = deps.snapshot ? deps.snapshot() : model::ConnectionSnapshot{};
  const bool xiaomi = snapshot.remote_model == model::RemoteModel::rc001 ||
                      snapshot.remote_model == model::RemoteModel::rc003;
  if (!xiaomi || snapshot.phase != model::ConnectionPhase::ready) return base::fail(std::string(kHomeNotReady));
  // exchange returns the previous value. If an earlier task is still running, the flag was already
  // true, so this press is refused and the flag stays set for that task to clear.
  if (in_flight->exchange(true)) return base::fail(std::string(kHomeInFlight));
  if (deps.emit) deps.emit(kHomeSending);
  // The id is copied into a string and the flag's shared pointer is captured, so the task can
  // outlive both the caller's string_view and this handler's return.
  auto task = [deps, id = std::string(id), in_flight] { run_home_remote_dispatch(deps, id, *in_flight); };
  if (!deps.spawn || !deps.spawn(task)) {
    // No background task: the press still ends with its line, its event and the flag.
    if (deps.log) deps.log("home_remote action=dispatch result=failed");
    if (deps.emit) deps.emit(kHomeClientFailed);
    in_flight->store(false);
  }
  // Success is returned even when spawning failed: the press was accepted, and its outcome already
  // went out as kHomeClientFailed with the flag cleared.
  return {};
}

void run_home_remote_dispatch(const HomeRemoteDeps& deps, const std::string& id, std::atomic<bool>& in_flight) {
  const Outcome outcome = carry_out(deps, id);
  if (deps.log) deps.log(std::string("home_remote action=dispatch result=") + (outcome.completed ? "completed" : "failed"));
  if (deps.emit) deps.emit(outcome.message);
  in_flight.store(false);
}

HomeRemoteDeps app_home_remote_deps(const AppHandle& app) {
  HomeRemoteDeps deps;
  deps.snapshot = [app] {
    std::shared_ptr<AppState> state = app.state();
    return state && state->platform ? state->platform->connection_snapshot() : model::ConnectionSnapshot{};
  };
  // The payload is the message written as one JSON string. Without a shell nothing is sent, and
  // the result of the shell's emit is ignored.
  deps.emit = [app](std::string_view message) {
    if (!app.has_shell()) return;
    base::json::Writer w;
    w.string(message);
    auto payload = std::move(w).finish();
    if (payload) (void)app.shell().emit(kHomeRemoteEvent, *payload);
  };
  deps.spawn = [](std::function<void()> task) {
    // Bounded by the request's limit; the press path never waits for it.
    auto thread = base::spawn_stoppable("quelto-home-remote", [task = std::move(task)](base::StopToken) { task(); });
    return thread.has_value();  // dropped: it runs on, detached
  };
  deps.origin = [app] { return app.has_shell() ? app.shell().origin() : std::string(); };
  deps.log = [app](std::string line) { app.log(std::move(line)); };
  return deps;
}

}  // namespace quelto::app::integrations
