#pragma once
// The updater's commands as the application runs them: check_app_update, install_app_update
// and the preference pair, over an UpdateEnv that says where the configuration, the log,
// the events and the process's end go (tests put their own in).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/updater/preview.h"
#include "app/updater/updater.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/result.h"
#include "quelto-model/status_replies.h"
#include "shell/config.h"

namespace quelto::app::updater {

inline constexpr std::string_view kEndpointOverrideVariable = "QUELTO_UPDATER_ENDPOINT";
inline constexpr std::uint64_t kProgressStep = 131072;

struct UpdateEnv {
  std::string app_version;
  std::string identifier;
  shell::UpdaterSettings settings;
  std::string installer_kind = "nsis";
  std::string ca_file;          // test builds only
  std::uint64_t package_cap = kPackageBodyCap;
  base::EnvLookup env;          // the process's environment (the override variable)
  std::function<void(std::string)> log;  // one diagnostic line, prefix included
  base::Clock* clock = nullptr;
  std::function<void()> before_exit;
  std::function<void(const model::UpdateDownloadProgress&)> emit_progress;
  InstallEnv install;
};

// Writes "updater." and the message as one diagnostic line.
void log_updater_event(const UpdateEnv& env, std::string_view message);

// The configuration of this process: shell::app_config(), and under the test-hook switch
// the endpoint, key, trust anchor and identifier from the environment.
UpdateEnv update_env_for(const AppHandle& app);

// platform_shutdown(app), then Shell::cleanup(), then its line.
void update_before_exit_hook(const AppHandle& app);

base::Expected<model::AppUpdateCheck, std::string> check_app_update(const UpdateEnv& env,
                                                                    const settings::SettingsStore& store,
                                                                    PendingUpdateSlot& slot);

// The byte count of one install attempt and its progress events: one per chunk at most,
// once at least kProgressStep more bytes arrived since the last; one finished event at the end.
class DownloadProgress {
 public:
  using Emit = std::function<void(const model::UpdateDownloadProgress&)>;
  explicit DownloadProgress(Emit emit) : emit_(std::move(emit)) {}
  void chunk(std::uint64_t n, std::optional<std::uint64_t> total);
  // Emits the finished event; gives the bytes received.
  std::uint64_t finish();
  std::uint64_t downloaded() const;

 private:
  Emit emit_;
  mutable std::mutex m_;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_emitted_ = 0;
};

enum class InstallEnd {
  exiting,           // the installer started; the process ends, nothing is answered
  failed,            // answer `reply`
  failed_after_hook  // answer `reply`, then end the process: the platform is shut down
};
struct InstallResult {
  InstallEnd end = InstallEnd::failed;
  std::string reply;
};
InstallResult install_app_update(const UpdateEnv& env, PendingUpdateSlot& slot);

base::Expected<model::AppUpdatePreferences, std::string> get_app_update_preferences(
    const UpdateEnv& env, const settings::SettingsStore& store);
// The save itself (run on the blocking pool by the command), with its lines.
base::Expected<model::AppUpdatePreferences, std::string> set_app_update_preferences(
    const UpdateEnv& env, const settings::SettingsStore& store, bool include_prereleases);
// The line and text of a blocking task that ended abnormally.
std::string preference_task_failed(const UpdateEnv& env, bool include_prereleases);

}  // namespace quelto::app::updater
