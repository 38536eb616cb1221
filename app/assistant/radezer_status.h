#pragma once
// `get_radezer_status`: the phase the assistant page shows (starting, stopped, ready or
// unknown), the bridge's own status when the managed child answers it, and the official
// binding's state. No request is sent unless the port's owner is the live managed child, so
// a foreign listener on the bridge port never hears from us.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "app/assistant/radezer_process.h"
#include "base/result.h"
#include "quelto-model/status_replies.h"

namespace quelto::app::assistant {

// What the status reads; default_status_deps() gives the process's.
struct StatusDeps {
  std::function<bool()> module_on;  // the `radezer` feature switch, under its lock
  std::function<bool()> power_on;
  std::function<base::Result<std::optional<AssistantProcessIdentity>>()> identity;
  std::function<base::Result<bool>()> child_exited;
  std::function<bool()> updating;
  std::function<bool()> exiting;
  // The port's owner, asked about the child (bridge_port_owner; 0: no child).
  std::function<BridgePortOwner(std::uint32_t child)> port_owner;
  // Whether a process holds the server end of a connection (connection_served_by).
  std::function<bool(std::uint32_t pid, const BridgeConnection&)> served_by = connection_served_by;
  // The binding's record for the flag `official_voice_connected`.
  std::function<model::OfficialBindingStatus(bool connected)> binding_status;
  std::function<void(std::string)> log;
  std::uint16_t port = assistant_bridge_port();
};

StatusDeps default_status_deps(std::function<void(std::string)> log);

// The eight keys copied from the bridge's /status reply, in their order of lookup.
inline constexpr std::string_view kBridgeStatusKeys[] = {"running",  "state",        "connected",   "text",
                                                         "desktop_voice_account", "popup_enabled", "listen_mode",
                                                         "speaker_enabled"};

// Never fails: every problem reads as phase "unknown".
model::AssistantStatusReply get_radezer_status(std::string_view window, const StatusDeps& deps);

}  // namespace quelto::app::assistant
