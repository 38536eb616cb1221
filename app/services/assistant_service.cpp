#include "app/services/assistant_service.h"

#include <mutex>

#include "app/services/not_available.h"

namespace quelto::app::services {
namespace {

class CurrentAssistantService final : public AssistantService {
 public:
  MessageResult<void> load_assistant_power() override { return not_available_message("the assistant"); }
  MessageResult<void> record_capsule_owner(const AppHandle&) override {
    return not_available_message("the capsule owner record");
  }
  MessageResult<void> start_assistant_autostart(const AppHandle&) override {
    return not_available_message("the assistant");
  }
  void assistant_supervisor_loop(const AppHandle&) override {}
  void relay_assistant_work_action(const AppHandle&, std::string) override {}
  void mark_assistant_exiting() override {
    std::lock_guard lock(m_);
    exiting_ = true;
  }
  bool assistant_exiting() const override {
    std::lock_guard lock(m_);
    return exiting_;
  }
  MessageResult<void> stop_assistant_process() override { return {}; }  // none was started
  std::optional<std::string> notify_remote_voice(bool) override { return std::string("typing"); }
  // No assistant exists in this build, so nothing can switch it on.
  bool assistant_power_on() const override { return false; }

 private:
  mutable std::mutex m_;  // the assistant's lock
  bool exiting_ = false;
};

}  // namespace

std::shared_ptr<AssistantService> make_assistant_service() { return std::make_shared<CurrentAssistantService>(); }

}  // namespace quelto::app::services
