/*
 * Trusts the bridge port only when the assistant runtime reports a live child and that child is
 * the port's single listener.
 */
#include "app/integrations/bridge_trust.h"

#include "app/assistant/radezer_process.h"

namespace quelto::app::integrations {

bool bridge_served_by_managed_child(std::uint16_t port) {
  auto identity = assistant::assistant_runtime().query_assistant_process_identity();
  if (!identity || !*identity) return false;
  const assistant::BridgePortOwner owner = assistant::bridge_port_owner((*identity)->pid, port);
  // Several listeners, or one with another pid, fail the check.
  return owner.kind == assistant::BridgePortOwner::Kind::single && owner.pid == (*identity)->pid;
}

}  // namespace quelto::app::integrations
