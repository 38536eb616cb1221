#pragma once
// The launcher's steps that reach the shell and the desktop: bringing a running program's
// window forward, reading a shortcut, and handing a program to the shell on a launch
// thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quelto-windows/apps/apps_env.h"
#include "winport/world.h"

namespace quelto::windows {

using LaunchResult = base::Expected<void, std::string>;

// The file name of a Windows or Linux path (after its last '\\' or '/').
std::string app_file_name(std::string_view path);

// A window worth bringing forward: a titled window of a class that is no helper window.
bool is_candidate_window_class(std::string_view class_name, bool has_title);

// Shows (or restores) the window and makes it the foreground window, with the input of
// the foreground thread attached for the switch; logs before and after. Whether setting
// the foreground succeeded.
bool show_and_force_foreground(winport::WindowHandle window, const AppsEnv& env = {});

// Brings forward a window of a running process whose executable file name is one of
// `names` (ASCII case ignored): a visible candidate first, else the first hidden one.
// QQLive.exe is never focused.
bool focus_running_app_window(std::span<const std::string> names, const AppsEnv& env = {});

// What a .lnk file holds.
struct ShellLinkInfo {
  std::string path;
  std::string arguments;
  std::string working_directory;
};
inline constexpr std::size_t kShellLinkBufferUnits = 1040;

// Reads the shortcut on the thread "quelto-resolve-lnk"; none when it cannot be read.
std::optional<ShellLinkInfo> resolve_shell_link(std::string_view path, const AppsEnv& env = {});

// ShellExecuteW("open") on the thread "quelto-app-launch-path", then 80 ms before the
// thread ends.
LaunchResult launch_path(std::string_view path, std::optional<std::string_view> parameters = std::nullopt,
                         std::optional<std::string_view> directory = std::nullopt, const AppsEnv& env = {});

// Opens the first executable name the shell finds (App Paths, the search path), on the
// thread "quelto-app-launch".
LaunchResult launch_preset_by_app_paths(std::span<const std::string> executables, const AppsEnv& env = {});

// "ShellExecuteW 返回 HINSTANCE(0x2)".
std::string shell_execute_failure(std::uintptr_t value);

}  // namespace quelto::windows
