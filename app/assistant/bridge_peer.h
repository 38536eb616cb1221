#pragma once
// Whom a connection to the bridge port reaches: the check that a request to the assistant
// runs on the very connection it would go over, before a byte of it is sent.

#include <cstdint>
#include <functional>
#include <optional>

#include "app/assistant/bridge_client.h"
#include "app/assistant/radezer_process.h"
#include "base/result.h"

namespace quelto::app::assistant {

using ChildIdentityQuery = std::function<base::Result<std::optional<AssistantProcessIdentity>>()>;
using ServedBy = std::function<bool(std::uint32_t pid, const BridgeConnection& connection)>;

// True when `child` holds the server end of `connection` and `identity`, asked again after
// that was read, still names the same process (pid and start time): it was that process
// while the socket was looked at, not a later one that reused its id.
bool child_serves_connection(const AssistantProcessIdentity& child, const BridgeConnection& connection,
                             const ChildIdentityQuery& identity, const ServedBy& served_by);

// The check of a request to the managed child, over the given seams (tests give their own):
// the child is asked for when the connection is made.
BridgePeerCheck managed_child_check(ChildIdentityQuery identity, ServedBy served_by);

}  // namespace quelto::app::assistant
