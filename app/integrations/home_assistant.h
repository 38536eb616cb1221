#pragma once
// The Home Assistant address check: the entered address's form, one unauthenticated GET of
// the instance's API root, and what its answer says.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/status_replies.h"

namespace quelto::app::integrations {

// The probe address for the entered text: an absolute http or https address without
// credentials, query or fragment, its path ending in "/api/". Fails with the message.
base::Expected<std::string, std::string> normalize_home_assistant_address(std::string_view entered);

// The state and message for a reply's status and the body read (none: not read).
model::HomeAssistantCheck classify_home_assistant_reply(long status, const std::optional<std::string>& body);
// The answer when nothing replied.
model::HomeAssistantCheck home_assistant_unreachable();

// What a 200 reply's body is read up to; a larger one, declared or received, is no body.
inline constexpr std::size_t kHomeAssistantBodyCap = 16384;

struct HomeAssistantProbeOptions {
  std::chrono::milliseconds limit{5000};  // the whole request, body included
};

// The whole command: the address's check (its failure is the command's), then the probe,
// whose every outcome is a HomeAssistantCheck.
base::Expected<model::HomeAssistantCheck, std::string> check_home_assistant(
    std::string_view entered, const HomeAssistantProbeOptions& options = {});

}  // namespace quelto::app::integrations
