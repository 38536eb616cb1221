/*
 * Checks that the server end of a bridge connection belongs to the managed assistant child. The
 * child's pid is first matched against the connection's socket, then its identity is read again,
 * so a pid reused in between does not pass. Two variants differ in where that second read comes
 * from. child_serves_connection asks the runtime, and managed_child_check and admit_managed_child
 * use it. child_still_serves_connection asks the system by pid, for callers that must not wait on
 * the runtime.
 */
#include "app/assistant/bridge_peer.h"

#include <utility>

#include "winport/machine_process.h"

namespace quelto::app::assistant {

bool child_serves_connection(const AssistantProcessIdentity& child, const BridgeConnection& connection,
                             const ChildIdentityQuery& identity, const ServedBy& served_by) {
  // The identity is asked again only after the socket was read, so it covers the moment the socket
  // was looked at. An absent seam, or a failed or empty answer, refuses.
  if (!served_by || !identity || !served_by(child.pid, connection)) return false;
  auto again = identity();
  return again && *again && same_assistant_process(child, **again);
}

std::optional<AssistantProcessIdentity> running_process_identity(std::uint32_t pid) {
  auto start = winport::query_process_start(pid);
  if (!start) return std::nullopt;
  return AssistantProcessIdentity{.pid = pid, .start_time = start->creation_time, .image_path = std::move(start->image_path)};
}

bool child_still_serves_connection(const AssistantProcessIdentity& child, const BridgeConnection& connection,
                                   const ServedBy& served_by, const ProcessNow& now) {
  // A process that has ended, or can no longer be read, gives none here and refuses.
  if (!served_by || !now || !served_by(child.pid, connection)) return false;
  const auto again = now(child.pid);
  return again && same_assistant_process(child, *again);
}

BridgePeerCheck managed_child_check(ChildIdentityQuery identity, ServedBy served_by) {
  return [identity = std::move(identity), served_by = std::move(served_by)](const BridgeConnection& connection) {
    // The child is asked for each time the check runs, that is once per connection, so a
    // relaunched child is the one checked.
    if (!identity) return false;
    auto child = identity();
    if (!child || !*child) return false;
    return child_serves_connection(**child, connection, identity, served_by);
  };
}

bool admit_managed_child(const BridgeConnection& connection) {
  // Built once, on first use, and shared by every later call; the lambda still reaches the runtime
  // anew on each call.
  static const BridgePeerCheck check = managed_child_check(
      [] { return assistant_runtime().query_assistant_process_identity(); }, connection_served_by);
  return check(connection);
}

bool admit_any_peer(const BridgeConnection&) { return true; }

}  // namespace quelto::app::assistant
