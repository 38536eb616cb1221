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

// What process `pid` is now, read from the system and not from the assistant runtime (whose
// lock a launch holds): none once it has ended or cannot be read.
std::optional<AssistantProcessIdentity> running_process_identity(std::uint32_t pid);
using ProcessNow = std::function<std::optional<AssistantProcessIdentity>(std::uint32_t pid)>;

// True when `child`, read before the connection was made, holds the server end of
// `connection`, and its id still names that very process afterwards (`now` reads pid, start
// time and image from the system): the check of a thread that must not wait for the runtime,
// such as the bridge relay's transfer thread.
bool child_still_serves_connection(const AssistantProcessIdentity& child, const BridgeConnection& connection,
                                   const ServedBy& served_by, const ProcessNow& now);

// The check of a request to the managed child, over the given seams (tests give their own):
// the child is asked for when the connection is made.
BridgePeerCheck managed_child_check(ChildIdentityQuery identity, ServedBy served_by);

}  // namespace quelto::app::assistant
