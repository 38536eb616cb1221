#include "app/services/assistant_service.h"

#include "app/assistant/radezer_process.h"
#include "app/services/not_available.h"

namespace quelto::app::services {
namespace {

class CurrentAssistantService final : public AssistantService {
 public:
  MessageResult<void> load_assistant_power() override {
    assistant::assistant_runtime().load_assistant_power();
    return {};
  }
  MessageResult<void> record_capsule_owner(const AppHandle&) override {
    return not_available_message("the capsule owner record");
  }
  // Setup's autostart thread has waited its 5 s; the task runs on that thread, which ends
  // with it and is never joined.
  MessageResult<void> start_assistant_autostart(const AppHandle&) override {
    assistant::assistant_runtime().assistant_autostart_task();
    return {};
  }
  void assistant_supervisor_loop(const AppHandle&) override { assistant::assistant_runtime().assistant_supervisor_loop(); }
  void relay_assistant_work_action(const AppHandle&, std::string) override {}
  void mark_assistant_exiting() override { assistant::assistant_runtime().mark_exiting(); }
  bool assistant_exiting() const override { return assistant::assistant_runtime().exiting(); }
  MessageResult<void> stop_assistant_process() override {
    auto stopped = assistant::assistant_runtime().stop_assistant_process();
    if (!stopped) return base::fail(std::move(stopped).error().message);
    return {};
  }
  std::optional<std::string> notify_remote_voice(bool) override { return std::string("typing"); }
  bool assistant_power_on() const override { return assistant::assistant_power_enabled(); }
};

}  // namespace

std::shared_ptr<AssistantService> make_assistant_service() { return std::make_shared<CurrentAssistantService>(); }

}  // namespace quelto::app::services
