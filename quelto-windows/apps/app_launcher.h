#pragma once
// The application launcher: runs the target of an open_app button action (an internal home
// or assistant action, an Apps-folder application, a preset application, a program or
// shortcut file, or an alias such as 微信), bringing a running window of the program
// forward before it opens anything; resolves what a user calls an application into a
// launchable target; opens a folder for the application.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-windows/apps/app_list.h"
#include "quelto-windows/apps/apps_env.h"

namespace quelto::windows {

using LaunchOutcome = base::Expected<void, std::string>;

// The handlers the application installs for the internal targets.
using HomeActionHandler = std::function<LaunchOutcome(std::string_view id)>;
using AssistantActionHandler = std::function<void(std::string_view action)>;
using MainWindowShowHandler = std::function<void()>;

struct LauncherHandlers {
  HomeActionHandler home_action;
  AssistantActionHandler assistant_action;
  MainWindowShowHandler main_window_show;
};

// The process-wide slots: each is set at most once (a later handler is dropped).
void set_home_action_handler(HomeActionHandler handler);
void set_assistant_action_handler(AssistantActionHandler handler);
void set_main_window_show_handler(MainWindowShowHandler handler);
// A copy of what is installed now.
LauncherHandlers installed_launcher_handlers();

// The 64 hexadecimal digits of "mivora:home:<id>|<label>", or none.
std::optional<std::string> parse_home_action(std::string_view text);
// One of the nine "mivora:ai-…" assistant actions: the action's name.
std::optional<std::string_view> assistant_action_name(std::string_view text);

// Runs the target; blocks until it has been handed to the shell or to its handler.
// `handlers`: null for the process-wide slots.
LaunchOutcome launch_open_app_action(std::string_view target, const AppsEnv& env = {},
                                     const LauncherHandlers* handlers = nullptr);

// The launchable target for `target`, with `known` as the applications the caller holds.
base::Expected<std::string, std::string> resolve_open_app_target(std::string_view target, const AppList& known,
                                                                 const AppsEnv& env = {});

// The one target an alias names among `apps`: none, the target, or
// "此叫法对应多个应用入口，请重新标定".
base::Expected<std::optional<std::string>, std::string> match_app_alias(std::string_view alias, const AppList& apps);

// Opens an existing folder in the file manager; "目录不存在" otherwise.
LaunchOutcome open_path_with_launcher(std::string_view path, const AppsEnv& env = {});

}  // namespace quelto::windows
