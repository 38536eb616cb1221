#pragma once
// What the shell uses of the voice pipeline: the local-voice start at launch, its status
// request at shutdown, and the interrupt sent to the assistant when a remote voice session
// starts.

#include <memory>

#include "app/platform/platform_backend.h"
#include "base/json/value.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

class AssistantService;

class VoiceService {
 public:
  virtual ~VoiceService() = default;

  // Chooses the voice source at launch and logs its own line; callers ignore the outcome.
  virtual MessageResult<void> start_local_voice(const AppHandle& app) = 0;
  // The status request the shutdown makes of local voice (it changes nothing); the answer
  // is the status record, which the shutdown discards.
  virtual MessageResult<base::json::Value> local_voice_shutdown_status() = 0;
  // Sends the assistant bridge an interrupt from a short-lived thread while the assistant
  // module is on and `assistant`'s power switch is on; otherwise does nothing. Never waits.
  virtual void spawn_voice_session_thread(const AssistantService& assistant) = 0;
};

// This build's: local voice held in its fixed state (app/voice/local_voice.h) and the
// assistant interrupt (app/voice/assistant_interrupt.h).
std::shared_ptr<VoiceService> make_voice_service();

}  // namespace quelto::app::services
