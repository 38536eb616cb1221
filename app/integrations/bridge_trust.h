#pragma once
// Whom the alarm and smart-home requests go to. The bridge admits the application by the
// front end's `Origin`, which any local program can send; our side trusts the bridge port
// only while its one listener is the live managed assistant child, checked when a report
// or a command is acted on.

#include <cstdint>
#include <functional>
#include <string>

#include "app/assistant/bridge_client.h"

namespace quelto::app::integrations {

// True when the port's single listener is the managed assistant child, alive now.
bool bridge_served_by_managed_child(std::uint16_t port = assistant::assistant_bridge_port());

using BridgeCall = std::function<base::Expected<assistant::BridgeReply, assistant::BridgeFailure>(
    const assistant::BridgeRequest& request)>;

}  // namespace quelto::app::integrations
