#pragma once
// Taking the G10 air mouse over: the G10 helper of the "remote" component runs on a
// takeover link, the current G10 scene gets five default bindings first, g10-restore.json
// remembers the switch, and the takeover comes back by itself once per run when the G10
// connects again (the restore thread, which the scene watcher starts once per run).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/key_input_status.h"

namespace quelto::app::keys {

inline constexpr std::string_view kG10TakeoverBusy = "G10 接管状态繁忙";
inline constexpr std::string_view kG10NotConnected = "请先连接 G10，再开启接管";

struct G10TakeoverDeps {
  std::shared_ptr<PlatformBackend> platform;
  settings::SettingsStore store;
  // Empty: the installed component's files.
  std::function<std::filesystem::path(std::string_view component, std::string_view relative)> resolve_component_file;
  // Whether the application is shutting down; empty: never.
  std::function<bool()> shutting_down;
  // The diagnostic log line writer; empty: the process-wide log.
  std::function<void(std::string)> log;
};

// Adds, in this order, each missing entry: page_up, page_down, delete (backspace),
// play_pause (media_play_pause), volume_mute, each a one-key single-press shortcut with
// double and long disabled. True when something was added.
bool ensure_g10_key_defaults(quelto::model::ButtonMappings& mappings);

// The blocking body of set_g10_keys_enabled: the G10 helper's status, or the failure text.
// A failure leaves g10-restore.json as it was.
base::Expected<quelto::model::KeyHelperStatus, std::string> apply_g10_takeover_switch(bool enabled,
                                                                                    G10TakeoverDeps deps);

// The restore thread's body: starts the takeover again when the file says so, the
// application is not exiting and the G10 is still there, and logs the outcome.
void g10_restore_thread(G10TakeoverDeps deps);

}  // namespace quelto::app::keys
