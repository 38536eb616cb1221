/*
 * Works out the assistant page's status from the readers in StatusDeps. get_radezer_status answers
 * "unknown" for any window but "main". Otherwise decide_phase checks the module and power
 * switches, the child's identity, the port's owner and the exit test, and settles on stopped,
 * starting or unknown, or hands off to confirm_ready. confirm_ready is the only step that sends a
 * request, and only when the port's single owner is the child's pid. It re-reads identity and
 * owner afterwards and copies the kBridgeStatusKeys members. default_status_deps wires the readers
 * to the process-wide runtime, feature modules and binding status; status_is_standby judges a
 * /status reply on its own.
 */
#include "app/assistant/radezer_status.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "app/assistant/bridge_peer.h"
#include "app/integrations/official_binding.h"
#include "app/settings/feature_modules.h"

namespace quelto::app::assistant {
namespace {

using model::AssistantStatusReply;

// Null (a member that is missing or not a string) matches nothing; otherwise each option is
// compared exactly.
bool is_one_of(const std::string* s, std::initializer_list<std::string_view> options) {
  if (s == nullptr) return false;
  for (std::string_view o : options) {
    if (*s == o) return true;
  }
  return false;
}

// Phase "ready" when the managed child answers /status: the reply's status, else none.
std::optional<base::json::Value> confirm_ready(const StatusDeps& deps, const AssistantProcessIdentity& first,
                                               std::uint32_t owner, bool& official_voice) {
  // One GET with a 1.5 s timeout, whose body is read so its members can be copied.
  auto reply = bridge_request(BridgeRequest{.method = "GET",
                                            .path = "/status",
                                            .body = std::nullopt,
                                            .origin = std::nullopt,
                                            .timeout = std::chrono::milliseconds(1500),
                                            .read_body = true,
                                            .port = deps.port,
                                            // Only over a connection whose server end the child
                                            // holds while it is still the same process (pid and
                                            // start time), as every request to it is checked.
                                            .admit_peer = [&deps, &first](const BridgeConnection& connection) {
                                              return child_serves_connection(first, connection, deps.identity,
                                                                             deps.served_by);
                                            }});
  // A transport failure or a status outside 200..299 yields none, so the phase reads as "unknown"
  // rather than "ready".
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto body = parse_bridge_body(reply->body);
  if (!body) return std::nullopt;
  // The child may have been replaced, or someone else may have taken the port, while the
  // request ran: the reply then speaks for another process.
  auto again = deps.identity();
  // `first` is the identity read before the request; a failed or empty re-read, or a different
  // process, means the reply may speak for another child.
  if (!again || !*again || !same_assistant_process(first, **again)) return std::nullopt;
  // The port must still have exactly the one owner seen before: with owner 4120 before, only
  // {single, 4120} now passes.
  if (deps.port_owner(owner) != BridgePortOwner{BridgePortOwner::Kind::single, owner}) return std::nullopt;
  // An update or exit begun while the request ran also discards the reply.
  if (deps.updating() || deps.exiting()) return std::nullopt;
  const base::json::Value* running = body->get("running");
  // A missing, non-bool or false "running" gives no ready phase.
  if (running == nullptr || !running->is_bool() || !*running->as_bool()) return std::nullopt;
  base::json::Object status;
  // Only keys present in the reply are copied, in kBridgeStatusKeys order; other members are
  // dropped.
  for (std::string_view key : kBridgeStatusKeys) {
    if (const base::json::Value* v = body->get(key)) status.set(std::string(key), *v);
  }
  if (deps.log) deps.log("radezer_status phase=ready owned_pid=" + std::to_string(owner) + " port_owner_matches=true");
  const base::json::Value* connected = body->get("official_voice_connected");
  // Set only on the ready path; elsewhere it keeps the caller's false.
  official_voice = connected != nullptr && connected->is_bool() && *connected->as_bool();
  return base::json::Value(std::move(status));
}

// Steps 2 to 8: the phase and the bridge's status.
std::string decide_phase(const StatusDeps& deps, std::optional<base::json::Value>& status, bool& official_voice) {
  // Checked first, so no identity, port or exit query, and no request, is made while the module or
  // power is off.
  if (!deps.module_on() || !deps.power_on()) return "unknown";
  auto identity = deps.identity();
  if (!identity) return "unknown";
  // With no registered child the owner is asked about pid 0.
  const BridgePortOwner owner = deps.port_owner(*identity ? (*identity)->pid : 0);
  if (owner.kind == BridgePortOwner::Kind::unknown) return "unknown";
  auto exited = deps.child_exited();
  if (!exited) return "unknown";
  if (deps.updating() || deps.exiting()) return "unknown";
  // Only a single owner counts as listening; any other known kind means no one serves the port.
  const bool listening = owner.kind == BridgePortOwner::Kind::single;
  if (!*identity) {
    if (listening) return "unknown";  // someone else serves the port
    // No child registered: a listener must be foreign, hence unknown; otherwise an exit test of
    // true reads as stopped and false as starting.
    return *exited ? "stopped" : "starting";
  }
  // A registered child whose port is not yet held is still starting.
  if (!listening) return "starting";
  // Another process holds the port alone: unknown, and no request is sent to it.
  if (owner.pid != (*identity)->pid) return "unknown";
  status = confirm_ready(deps, **identity, owner.pid, official_voice);
  return status ? "ready" : "unknown";
}

}  // namespace

AssistantStatusReply get_radezer_status(std::string_view window, const StatusDeps& deps) {
  AssistantStatusReply reply;
  // Any other window reads no state; status and official_binding keep their defaults.
  if (window != "main") {
    reply.phase = "unknown";
    return reply;
  }
  bool official_voice = false;
  reply.phase = decide_phase(deps, reply.status, official_voice);
  // Asked on every path for "main", with false unless the ready reply said the official voice is
  // connected.
  reply.official_binding = deps.binding_status(official_voice);
  return reply;
}

StatusDeps default_status_deps(std::function<void(std::string)> log) {
  StatusDeps deps;
  deps.module_on = [] {
    return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.radezer; });
  };
  deps.power_on = [] { return assistant_power_enabled(); };
  deps.identity = [] { return assistant_runtime().query_assistant_process_identity(); };
  deps.child_exited = [] { return assistant_runtime().assistant_child_has_exited(); };
  deps.updating = [] { return assistant_runtime().updating(); };
  deps.exiting = [] { return assistant_runtime().exiting(); };
  // The owner of the bridge port, judged against the given child pid.
  deps.port_owner = [](std::uint32_t child) { return bridge_port_owner(child, assistant_bridge_port()); };
  deps.binding_status = [](bool connected) { return integrations::official_binding_status(connected); };
  deps.log = std::move(log);
  return deps;
}

bool status_is_standby(const base::json::Value& reply) {
  const base::json::Value* running = reply.get("running");
  // Comparing with optional true rejects a non-bool value as well as false.
  if (running == nullptr || running->as_bool() != std::optional<bool>(true)) return false;
  const base::json::Value* state = reply.get("state");
  const std::string* state_text = state ? state->as_string() : nullptr;
  if (is_one_of(state_text, {"idle", "待命"})) return true;
  // Besides an idle state, only "starting" can be standby, and then only while the desktop voice
  // account is in one of the four listed states.
  if (!is_one_of(state_text, {"starting"})) return false;
  const base::json::Value* account = reply.get("desktop_voice_account");
  return is_one_of(account ? account->as_string() : nullptr, {"unavailable", "pending", "sign_in", "expired"});
}

}  // namespace quelto::app::assistant
