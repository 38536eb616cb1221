#include "app/services/voice_service.h"

#include "app/services/not_available.h"

namespace quelto::app::services {
namespace {

class CurrentVoiceService final : public VoiceService {
 public:
  MessageResult<void> start_local_voice(const AppHandle&) override { return not_available_message("local voice"); }
  MessageResult<base::json::Value> local_voice_shutdown_status() override {
    return not_available_message("local voice");
  }
  void spawn_voice_session_thread() override {}
};

}  // namespace

std::shared_ptr<VoiceService> make_voice_service() { return std::make_shared<CurrentVoiceService>(); }

}  // namespace quelto::app::services
