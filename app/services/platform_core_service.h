#pragma once
// What the shell uses of the remote link and platform core: starting the platform object,
// the radio-recovery preparation and the registration of the voice-session hooks.

#include <memory>

#include "app/platform/platform_backend.h"
#include "quelto-model/voice_session_hooks.h"

namespace quelto::app::services {

class PlatformCoreService {
 public:
  virtual ~PlatformCoreService() = default;

  // Builds the platform object and starts its workers; cannot fail.
  virtual std::shared_ptr<PlatformBackend> start_windows_platform() = 0;
  // Prepares Bluetooth radio recovery (it logs its own lines); callers ignore the outcome.
  virtual MessageResult<void> prepare_radio_recovery() = 0;
  // The voice-session hooks, each replacing the one installed before.
  virtual void register_connection_listener(std::shared_ptr<const quelto::model::VoiceSessionStartHook> hook) = 0;
  virtual void register_audio_listener(std::shared_ptr<const quelto::model::VoiceSessionEndHook> hook) = 0;
};

// This build's: the platform object with the components this build has; the hooks go to
// the process-wide slots the remote link reads.
std::shared_ptr<PlatformCoreService> make_platform_core_service();

}  // namespace quelto::app::services
