#pragma once
// What the shell uses of the integrations: the location helper mode of the executable, the
// MCP bridge restore, the official binding, the VOX3 helper, the alarm confirmation thread
// and the smart-home action behind the launcher's host callback.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "base/result.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

// The first argument that selects the location helper.
inline constexpr std::string_view kLocationHelperFlag = "--mivora-location-json";

class IntegrationsService {
 public:
  virtual ~IntegrationsService() = default;

  // As KeyInputService::enhanced_keys_helper_mode, for the location helper.
  virtual std::optional<int> location_helper_mode(std::span<const std::string> args) = 0;
  // Starts the MCP bridge restore task (not awaited; it logs its own result).
  virtual MessageResult<void> start_restore_mcp_bridge() = 0;
  virtual MessageResult<void> official_binding_startup(const AppHandle& app) = 0;
  // Starts the VOX3 remote helper; refused while the feature is off or the app is exiting.
  virtual MessageResult<void> start_vox3_guard(const AppHandle& app) = 0;
  // Asks a running VOX3 helper to stop and waits up to 20 seconds. Success when it has
  // exited or none ran.
  virtual MessageResult<void> stop_vox3_helper() = 0;
  // Starts the detached alarm-confirmation thread. An error with an OS condition means the
  // system refused the thread, which is fatal to the process.
  virtual base::Result<void> spawn_alarm_confirmation_thread() = 0;
  // Performs a smart-home action; `busy` refuses an action while another runs.
  // Whether the VOX3 remote's status phase is "recording" (false with no VOX3 remote in
  // use); the scene watcher and profile saves wait while it records.
  virtual bool is_vox3_recording() const { return false; }
  virtual MessageResult<void> home_action(const AppHandle& app, std::string_view action,
                                          const std::shared_ptr<std::atomic<bool>>& busy) = 0;
};

// This build's: the MCP bridge restore and the official binding are real; no VOX3 helper is
// ever started, so stopping it finds none.
std::shared_ptr<IntegrationsService> make_integrations_service(TextSink error_output = write_stderr_line);

}  // namespace quelto::app::services
