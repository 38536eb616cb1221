#pragma once
// The six Windows tools the computer-tools page opens by a short action name.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/paths.h"
#include "base/result.h"
#include "winport/create_process.h"

namespace quelto::app::integrations {

struct SystemToolEnv {
  base::EnvLookup env = base::process_env;
  // GetWindowsDirectoryW.
  std::function<winport::Win32Result<std::string>()> windows_directory;
  // The start (create_detached_process).
  std::function<winport::Win32Result<std::uint32_t>(const winport::DetachedProcessRequest&)> launch;
  LogSink log;
};

// This process's.
SystemToolEnv process_system_tool_env(LogSink log);

// Opens the tool named by `action` ("display", "cast", "bluetooth", "storage", "remote",
// "memory"); anything else is refused with "不支持的系统工具".
base::Expected<void, std::string> open_system_tool(std::string_view action, const SystemToolEnv& env);

}  // namespace quelto::app::integrations
