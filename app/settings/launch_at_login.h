#pragma once
// Launch at login: the value "Quelto" under the current user's Run key, which is what makes
// Windows start the program at sign-in, kept in line with `launch_at_login` of
// settings.json. The settings file is the source: every start makes the registry follow
// it; the front end reads the state back from the registry. Nothing is held in memory.
// On Linux nothing starts the program at login: the value lives in the stand-in registry.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/output.h"
#include "app/settings/settings_store.h"
#include "base/clock.h"
#include "base/result.h"
#include "winport/registry.h"

namespace quelto::app::settings {

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "Quelto";

// What the operations act on. Null members are the process's own.
struct LaunchAtLoginEnv {
  winport::Registry* registry = nullptr;
  // GetModuleFileNameW: the running executable's full path, or the system error.
  std::function<base::Result<std::string>()> executable_path;
  LogSink log;            // diagnostic log lines
  TextSink error_output;  // standard error
  base::Clock* clock = nullptr;
};

// The running executable's path (/proc/self/exe).
base::Result<std::string> current_executable_path();

// A path as compared: every "/" becomes "\" and A-Z become a-z; nothing else changes.
std::string path_comparison_form(std::string_view path);

// The executable path a Run value's data names: the data as UTF-16 text whatever its type,
// trailing NULs removed and trimmed; the text inside the leading double quotes, or up to
// the first space. Empty when it names none.
std::string run_value_executable_path(std::span<const std::uint8_t> data);

// "WIN32_ERROR(<code>)", the form registry failures are reported in.
std::string win32_error_form(std::uint32_t code);

// Whether the Run value exists and names the running executable. Every error reads false.
bool is_launch_at_login_registered(const LaunchAtLoginEnv& env = {});

// Writes the Run value (the quoted path of the running executable) or deletes it. A missing
// key or value counts as deleted.
base::Expected<void, std::string> apply_launch_at_login_registry(bool enabled, const LaunchAtLoginEnv& env = {});

// Start-up: makes the registry follow the loaded `launch_at_login`; a failure is logged and
// written to standard error, and start-up goes on.
void sync_launch_at_login_at_startup(bool enabled, const LaunchAtLoginEnv& env = {});

// The bodies of the commands get_launch_at_login, set_launch_at_login, get_subtitle_enabled.
bool get_launch_at_login(const LaunchAtLoginEnv& env = {});
// Applies the registry, then saves the setting; a failed save puts the registry back to
// the state found at the start.
base::Expected<bool, std::string> set_launch_at_login(const SettingsStore& store, bool enabled,
                                                      const LaunchAtLoginEnv& env = {});
base::Expected<bool, std::string> get_subtitle_enabled(const SettingsStore& store);

}  // namespace quelto::app::settings
