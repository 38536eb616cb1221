#include "app/services/assistant_service.h"

#include "app/app_state.h"
#include "app/assistant/assistant_chat.h"
#include "app/assistant/capsule_files.h"
#include "app/assistant/radezer_process.h"
#include "app/assistant/remote_voice.h"
#include "app/assistant/work_action_relay.h"
#include "app/services/not_available.h"
#include "app/settings/feature_modules.h"
#include "base/thread.h"

namespace quelto::app::services {
namespace {

// How long the exit waits for the work action relays still in flight.
constexpr auto kRelayJoinBound = std::chrono::seconds(1);

class CurrentAssistantService final : public AssistantService {
 public:
  MessageResult<void> load_assistant_power() override {
    assistant::assistant_runtime().load_assistant_power();
    return {};
  }
  MessageResult<void> record_capsule_owner(const AppHandle& app) override { return assistant::record_capsule_owner(app); }
  // Setup's autostart thread has waited its 5 s; the task runs on that thread, which the
  // shutdown stops and joins.
  MessageResult<void> start_assistant_autostart(const AppHandle&, const base::StopToken& stop) override {
    assistant::assistant_runtime().assistant_autostart_task(stop);
    return {};
  }
  void assistant_supervisor_loop(const AppHandle&, const base::StopToken& stop) override {
    assistant::assistant_runtime().assistant_supervisor_loop(stop);
  }
  void relay_assistant_work_action(const AppHandle& app, std::string action) override {
    assistant::RelayDeps deps;
    deps.log = [app](std::string line) { app.log(std::move(line)); };
    deps.show_work_results = [app] {
      if (!app.has_shell()) return;
      shell::Shell& shell = app.shell();
      if (shell.window("main")) {
        (void)shell.show("main");
        (void)shell.set_focus("main");
      }
      shell.emit("show-ai-work-results", "null");
    };
    // Relayed as a task of its own, not awaited; a press after the exit began is dropped.
    (void)assistant::work_action_relay().post(std::move(action), std::move(deps));
  }
  void mark_assistant_exiting() override {
    assistant::assistant_runtime().mark_exiting();
    // The relay's tasks end with the exit; a request still in flight past the bound is left
    // to end by its own time limit.
    base::Clock& clock = base::default_clock();
    (void)assistant::work_action_relay().stop(clock.now() + kRelayJoinBound);
  }
  bool assistant_exiting() const override { return assistant::assistant_runtime().exiting(); }
  MessageResult<void> stop_assistant_process() override {
    auto stopped = assistant::assistant_runtime().stop_assistant_process();
    if (!stopped) return base::fail(std::move(stopped).error().message);
    return {};
  }
  std::optional<std::string> notify_remote_voice(bool active) override {
    const bool module_on =
        settings::feature_module_state().with_stored([](const quelto::model::Modules& m) { return m.radezer; });
    return assistant::notify_remote_voice(module_on && assistant::assistant_power_enabled(), active);
  }
  bool assistant_power_on() const override { return assistant::assistant_power_enabled(); }
};

}  // namespace

std::shared_ptr<AssistantService> make_assistant_service() { return std::make_shared<CurrentAssistantService>(); }

}  // namespace quelto::app::services
