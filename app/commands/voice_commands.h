#pragma once
// The voice commands: the voice-hold hotkey (get_voice_hold_hotkey, set_voice_hold_hotkey),
// the T1/Q5 voice switch (set_t1_voice) and local voice (get_local_voice_status,
// refresh_local_microphones, stop_local_voice, configure_local_voice).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/command_registry.h"
#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/clock.h"
#include "quelto-model/key_code.h"

namespace quelto::app::commands {

struct VoiceCommandDeps {
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  LogSink log;
  base::Clock* clock = nullptr;  // elapsed_ms of the hotkey lines; null: the process-wide clock
};

void register_voice_commands(CommandRegistry& registry, VoiceCommandDeps deps);

// The blocking part of set_voice_hold_hotkey: validates and writes voice-hold-hotkey.json,
// then hands the chord to the platform. Saves of the whole process run one at a time from
// the write to the hand-over, so the file and the chord in force never disagree. A failed
// save leaves the platform's chord as it was.
base::Expected<void, std::string> save_and_apply_voice_hold_hotkey(PlatformBackend& platform,
                                                                   const settings::SettingsStore& store,
                                                                   const std::optional<quelto::model::KeyChord>& chord);

}  // namespace quelto::app::commands
