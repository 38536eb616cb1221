#include "app/services/integrations_service.h"

#include <mutex>

#include "app/assistant/radezer_process.h"
#include "app/integrations/alarm_confirmation.h"
#include "app/integrations/home_remote.h"
#include "app/integrations/location.h"
#include "app/integrations/mcp_bridge.h"
#include "app/integrations/official_binding.h"
#include "app/integrations/vox3_helper.h"
#include "base/log.h"
#include "base/thread.h"
#include "app/services/not_available.h"
#include "winport/session_end.h"
#include "winport/world.h"

namespace quelto::app::services {
namespace {

class CurrentIntegrationsService final : public IntegrationsService {
 public:
  explicit CurrentIntegrationsService(TextSink output) : output_(std::move(output)) {}

  std::optional<int> location_helper_mode(std::span<const std::string> args) override {
    if (!integrations::selects_location_helper(args)) return std::nullopt;
    winport::release_session_end_signals();  // a helper, not the application
    // One line on standard output and nothing else; a failed reading is a normal end.
    const auto reading = integrations::read_current_location(winport::world(), base::default_clock());
    if (output_) output_(integrations::location_helper_line(reading));
    return 0;
  }
  // One background run, not awaited; it writes its own line.
  MessageResult<void> start_restore_mcp_bridge() override {
    std::lock_guard lock(restore_mutex_);
    if (restore_.joinable()) return {};
    auto started = base::spawn_stoppable("quelto-mcp-restore", [](base::StopToken) {
      integrations::restore_mcp_bridge(integrations::process_mcp_bridge_env(base::diag_log_line));
    });
    if (!started) return base::fail(started.error().message);
    restore_ = std::move(*started);
    return {};
  }
  MessageResult<void> official_binding_startup(const AppHandle&) override {
    // Every assistant launch reads this run's owner token for the child's environment.
    assistant::install_binding_owner_reader([] { return integrations::binding_owner_token(); });
    auto started = integrations::official_binding().startup();
    if (!started) return base::fail(std::move(started).error());
    return {};
  }
  MessageResult<void> start_vox3_guard(const AppHandle&) override { return integrations::vox3_controller().start_guard(); }
  MessageResult<void> stop_vox3_helper() override { return integrations::vox3_controller().stop_helper(); }
  bool is_vox3_recording() const override { return integrations::vox3_controller().is_recording(); }
  base::Result<void> spawn_alarm_confirmation_thread(const AppHandle& app) override {
    return integrations::spawn_alarm_confirmation_worker(integrations::app_alarm_worker_deps(app));
  }
  MessageResult<void> home_action(const AppHandle& app, std::string_view action,
                                  const std::shared_ptr<std::atomic<bool>>& busy) override {
    return integrations::dispatch_home_remote_key(integrations::app_home_remote_deps(app), action, busy);
  }

 private:
  TextSink output_;
  std::mutex restore_mutex_;
  base::StoppableThread restore_;
};

}  // namespace

std::shared_ptr<IntegrationsService> make_integrations_service(TextSink, TextSink output) {
  // Nothing of the integrations writes to standard error.
  return std::make_shared<CurrentIntegrationsService>(std::move(output));
}

}  // namespace quelto::app::services
