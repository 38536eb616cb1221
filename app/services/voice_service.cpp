/*
 * Implements VoiceService over local voice and the assistant interrupt. Local voice logs through a
 * copy of the app handle, and the shutdown status is handed back as a JSON value.
 */
#include "app/services/voice_service.h"

#include "app/app_state.h"
#include "app/services/assistant_service.h"
#include "app/settings/feature_modules.h"
#include "app/voice/assistant_interrupt.h"
#include "app/voice/local_voice.h"
#include "base/json/record.h"

namespace quelto::app::services {
namespace {

class CurrentVoiceService final : public VoiceService {
 public:
  MessageResult<void> start_local_voice(const AppHandle& app) override {
    voice::start_local_voice([app](std::string line) { app.log(std::move(line)); });
    return {};
  }
  MessageResult<base::json::Value> local_voice_shutdown_status() override {
    auto status = voice::local_voice_control(voice::ShutdownRequest{});
    // A control error is passed through as the failure; a status record is converted to JSON for
    // the caller.
    if (!status) return base::fail(std::move(status).error());
    return base::json::to_value(*status);
  }
  void spawn_voice_session_thread(const AssistantService& assistant) override {
    // The radezer switch is read from the stored modules and passed with the assistant's power
    // flag to the interrupt call, whose result is discarded.
    const bool module_on =
        settings::feature_module_state().with_stored([](const quelto::model::Modules& m) { return m.radezer; });
    (void)voice::interrupt_assistant_for_voice(module_on, assistant.assistant_power_on());
  }
};

}  // namespace

std::shared_ptr<VoiceService> make_voice_service() { return std::make_shared<CurrentVoiceService>(); }

}  // namespace quelto::app::services
