/*
 * Implements IntegrationsService: recognises the location-helper command line, starts the MCP
 * bridge restore on a background thread, and installs the binding owner reader before starting the
 * official binding. The remaining entry points report "not available" or do nothing. The only
 * state is the error sink and the restore thread, guarded by its mutex.
 */
#include "app/services/integrations_service.h"

#include <mutex>

#include "app/assistant/radezer_process.h"
#include "app/integrations/mcp_bridge.h"
#include "app/integrations/official_binding.h"
#include "base/log.h"
#include "base/thread.h"
#include "app/services/not_available.h"
#include "winport/session_end.h"

namespace quelto::app::services {
namespace {

class CurrentIntegrationsService final : public IntegrationsService {
 public:
  explicit CurrentIntegrationsService(TextSink error_output) : error_output_(std::move(error_output)) {}

  std::optional<int> location_helper_mode(std::span<const std::string> args) override {
    // Only a first argument equal to the flag selects helper mode; anything else returns nullopt
    // so a normal start continues.
    if (args.empty() || args.front() != kLocationHelperFlag) return std::nullopt;
    winport::release_session_end_signals();  // a helper, not the application
    // The not-available text goes to the error sink, and the returned status becomes the helper
    // process's exit code.
    error_output_(not_available_text("the location helper mode"));
    return kHelperUnavailableStatus;
  }
  // One background run, not awaited; it writes its own line.
  MessageResult<void> start_restore_mcp_bridge() override {
    std::lock_guard lock(restore_mutex_);
    // While restore_ holds a started thread, later calls report success without starting another.
    // The lock makes this check and the store below one step.
    if (restore_.joinable()) return {};
    // The stop token is ignored, so the restore runs until it ends on its own.
    auto started = base::spawn_stoppable("quelto-mcp-restore", [](base::StopToken) {
      integrations::restore_mcp_bridge(integrations::process_mcp_bridge_env(base::diag_log_line));
    });
    // On a spawn failure restore_ stays empty, so a later call can try again.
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
  MessageResult<void> start_vox3_guard(const AppHandle&) override { return not_available_message("the VOX3 helper"); }
  MessageResult<void> stop_vox3_helper() override { return {}; }  // none was started
  base::Result<void> spawn_alarm_confirmation_thread() override { return not_available_error("alarm confirmation"); }
  MessageResult<void> home_action(const AppHandle&, std::string_view,
                                  const std::shared_ptr<std::atomic<bool>>&) override {
    return not_available_message("home control");
  }

 private:
  TextSink error_output_;
  std::mutex restore_mutex_;
  base::StoppableThread restore_;
};

}  // namespace

std::shared_ptr<IntegrationsService> make_integrations_service(TextSink error_output) {
  return std::make_shared<CurrentIntegrationsService>(std::move(error_output));
}

}  // namespace quelto::app::services
