#pragma once
// The audio endpoint commands: list_audio_endpoints, get_audio_snapshot and
// select_audio_endpoint. Each runs its platform call on the blocking pool, so a slow worker
// reply never holds a command thread. A selection is also remembered in settings.json
// (audio_endpoint_id / audio_endpoint_name), from which the platform restores it at start.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_registry.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/audio_status.h"

namespace quelto::app::commands {

// The worker applied a selection but did not say which endpoint it now uses.
inline constexpr std::string_view kSelectedEndpointIdentityMissing = "WASAPI 已初始化，但未返回所选端点身份";

struct AudioCommandDeps {
  // The application state's platform and settings store (empty before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  // Waits for an earlier selection still in progress; null: the process-wide clock.
  base::Clock* clock = nullptr;
};

void register_audio_commands(CommandRegistry& registry, AudioCommandDeps deps);

// The blocking part of select_audio_endpoint: the worker selects `endpoint_id`, then the
// identity it reports (not the argument) is saved. Selections of the whole process run one
// at a time, apply and save together, so the saved endpoint is always the one in force.
// A failed save leaves the new selection in force and returns the store's error text.
base::Expected<quelto::model::AudioSnapshot, std::string> apply_audio_endpoint_selection(
    PlatformBackend& platform, const settings::SettingsStore& store, std::string endpoint_id,
    base::Clock& clock = base::default_clock());

}  // namespace quelto::app::commands
