/*
 * Maps a short action name to a program under the Windows folder and starts it detached.
 * open_system_tool finds the action in kSystemTools and requires SystemRoot to be set. It asks
 * windows_directory for the folder, joins the program's relative path to it and hands the request
 * to launch. The outcome is logged either way.
 */
#include "app/integrations/system_tools.h"

#include <array>
#include <utility>

#include "winport/shell_execute.h"

namespace quelto::app::integrations {

namespace {

struct SystemTool {
  std::string_view action;
  std::string_view program;   // under the Windows folder
  std::string_view argument;  // empty: none
};

// Settings pages open through explorer.exe with a settings URI as the argument; the last two
// entries run their program directly with no argument.
constexpr std::array<SystemTool, 6> kSystemTools{{
    {"display", "explorer.exe", "ms-settings:display"},
    {"cast", "explorer.exe", "ms-settings-connectabledevices:devicediscovery"},
    {"bluetooth", "explorer.exe", "ms-settings:bluetooth"},
    {"storage", "explorer.exe", "ms-settings:storagesense"},
    {"remote", "System32\\mstsc.exe", ""},
    {"memory", "System32\\taskmgr.exe", ""},
}};

}  // namespace

SystemToolEnv process_system_tool_env(LogSink log) {
  SystemToolEnv env;
  env.windows_directory = [] { return winport::get_windows_directory(); };
  env.launch = [](const winport::DetachedProcessRequest& request) { return winport::create_detached_process(request); };
  env.log = std::move(log);
  return env;
}

base::Expected<void, std::string> open_system_tool(std::string_view action, const SystemToolEnv& env) {
  const SystemTool* tool = nullptr;
  for (const SystemTool& t : kSystemTools) {
    // The loop has no break, so the last matching entry would be used; in this table each action
    // appears once.
    if (t.action == action) tool = &t;
  }
  if (tool == nullptr) return base::fail(std::string("不支持的系统工具"));
  // The variable must be there; the folder itself comes from the system's own query, so
  // an altered variable cannot point the start at another program.
  if (!env.env("SystemRoot")) {
    return base::fail(std::string("无法定位 Windows 目录"));
  }
  winport::DetachedProcessRequest request;
  bool started = false;
  // A failed folder query leaves started false, so it is logged as submitted=false and refused.
  if (auto folder = env.windows_directory()) {
    std::string program = *folder;
    // A backslash is added only when the folder does not already end in one.
    if (!program.empty() && program.back() != '\\') program += '\\';
    request.application = program + std::string(tool->program);
    if (!tool->argument.empty()) request.arguments = {std::string(tool->argument)};
    request.creation_flags = 0;
    request.null_standard_streams = false;
    started = env.launch(request).has_value();
  }
  if (env.log) env.log("system_tool action=" + std::string(action) + " submitted=" + (started ? "true" : "false"));
  if (!started) return base::fail(std::string("无法打开系统工具"));
  return {};
}

}  // namespace quelto::app::integrations
