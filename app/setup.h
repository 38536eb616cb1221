#pragma once
// The setup hook: run once by the shell on its main thread, after the event loop is ready
// and the main window exists. It turns the bare shell into the running application:
// configuration folder, persisted state, platform core, tray, long-lived threads, the
// application state and the launcher's host callbacks, in a fixed order. Most steps log a
// failure and go on; a few end start-up.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/settings/feature_modules.h"
#include "app/tray.h"
#include "base/result.h"
#include "quelto-model/link_state.h"

namespace quelto::app {

// The desktop shell's short name, used as its error domain and in the setup event word.
inline constexpr const char* kDesktopShellName = "desktop_shell";

// Runs the setup steps. An error ends start-up (exit status 101); before returning it the
// failure is logged as "app_lifecycle event=desktop_shell_setup phase=completed
// terminal_result=failed error_domain=setup error_code=<code> reason=<reason>
// retryable=false", so a failed start is never silent.
base::Result<void> setup_app(const AppHandle& app);

// The roaming application-data folder joined with the application identifier.
base::Result<std::filesystem::path> resolve_config_dir(const base::EnvLookup& env, std::string_view identifier);
// An identifier of at least 11 bytes ending in ".standalone".
bool is_standalone_identifier(std::string_view identifier);

// The Xiaomi engine's model for the profile store's active model: rc003 for "rc003",
// else rc001.
quelto::model::RemoteModel xiaomi_model_for(std::string_view active_model);
// The engine that takes the button-mappings file: rc003, g10, else rc001.
quelto::model::RemoteModel active_engine_model_for(std::string_view active_model);

std::string setup_failed_line(std::string_view error_code, std::string_view reason);
// The reason words of setup's failure line, from the kind of the failure.
std::string_view feature_modules_failure_reason(settings::FeatureModulesLoadError::Kind kind);
std::string_view tray_failure_reason(TrayError::Kind kind);

}  // namespace quelto::app
