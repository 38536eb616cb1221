#pragma once
// The assistant bridge's commands (get_radezer_status, send_radezer_chat,
// send_radezer_bridge_request) and the official binding's (get_official_binding_request,
// set_official_binding_context). The bridge commands wait for the network on the blocking
// pool.

#include <functional>

#include "app/assistant/assistant_chat.h"
#include "app/assistant/bridge_relay.h"
#include "app/assistant/radezer_status.h"
#include "app/commands/command_registry.h"
#include "app/integrations/official_binding.h"

namespace quelto::app::commands {

struct AssistantCommandDeps {
  assistant::StatusDeps status;
  assistant::ChatDeps chat;
  // null: the process's binding.
  integrations::OfficialBinding* binding = nullptr;
  assistant::BridgeRelayDeps bridge_relay = {};
};

void register_assistant_commands(CommandRegistry& registry, AssistantCommandDeps deps);

}  // namespace quelto::app::commands
