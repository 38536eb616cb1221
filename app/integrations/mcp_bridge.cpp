/*
 * Starts, stops and restarts the desktop client's Python processes through an injectable
 * environment. start_mcp_bridge checks the mcp switch and the stored WSS address. It then takes
 * the process-wide BridgeStartLock in two short critical sections around a PowerShell count, so a
 * start does not launch when another start launched during its count. restore_mcp_bridge wraps
 * that start for start-up and logs one result line. stop_mcp_bridge and restart_mcp_client run the
 * PowerShell stop scripts; the restart then pauses and launches backend_server.py in the detached
 * form built by mcp_client_launch.
 */
#include "app/integrations/mcp_bridge.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "app/integrations/mcp_client.h"
#include "app/settings/feature_module_change.h"
#include "app/settings/feature_modules.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "winport/win_error.h"

namespace quelto::app::integrations {

namespace fs = std::filesystem;

namespace {

// The pause between ending the client's processes and starting the background service: 1.2 s.
constexpr auto kServiceRestartPause = std::chrono::milliseconds(1200);

// "<system text> (os error N)" for the Win32 code of a refused start.
std::string launch_failure_text(std::uint32_t code) {
  // The HRESULT's system text. When it is empty, code 5 for example gives "Win32 error 5";
  // os_error_message then adds the code.
  std::string text = winport::win_error(base::hresult_from_win32(code)).message;
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return base::os_error_message(base::Error{code, std::move(text)});
}

// The count script's output as a number: decimal digits after an optional "+", nothing
// else once trimmed.
std::optional<std::uint64_t> parse_bridge_count(std::string_view bytes) {
  // Worked example: " +3\r\n" trims to "+3" and yields 3. "-1", "3 x" and empty output yield no
  // value, because from_chars must consume every remaining character.
  const std::string text = base::unicode_trim(base::to_valid_utf8(bytes));
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Each script is paired with whether it stops processes and with its command-line pattern. The
// computer-control stop script has an empty pattern, so it covers every interpreter process in the
// client folder.
std::vector<McpProcessScript> mcp_process_scripts() {
  return {
      McpProcessScript{kCountBridgeScript, false, "mcp_pipe.py"},
      McpProcessScript{kStopBridgeScript, true, "mcp_pipe.py"},
      McpProcessScript{settings::kStopComputerControlScript, true, ""},
  };
}

BridgeStartLock& bridge_start_lock() {
  // Being leaked, the lock is never destroyed at exit, so a start still running during shutdown
  // finds a live lock.
  static auto* lock = new BridgeStartLock();  // never destroyed
  return *lock;
}

McpBridgeEnv process_mcp_bridge_env(LogSink log) {
  McpBridgeEnv env;
  env.client_dir = mcp_client_dir();
  // Reads the stored switch on every call, so the repeated checks in start_mcp_bridge see a change
  // made in the meantime.
  env.mcp_on = [] { return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.mcp; }); };
  env.run_script = [](std::string_view script, base::Clock::Duration limit) {
    return assistant::run_powershell_command(script, {}, limit);
  };
  env.launch = [](const winport::DetachedProcessRequest& request) { return winport::create_detached_process(request); };
  env.log = std::move(log);
  return env;
}

winport::DetachedProcessRequest mcp_client_launch(const fs::path& client_dir, std::string_view script) {
  winport::DetachedProcessRequest request;
  request.application = mcp_client_interpreter(client_dir).string();
  request.arguments = {std::string(script)};
  request.working_directory = client_dir.string();
  request.creation_flags = winport::kCreateNoWindow | winport::kCreateNewProcessGroup;
  request.null_standard_streams = false;  // the handles are not redirected
  return request;
}

base::Expected<std::string, std::string> start_mcp_bridge(const McpBridgeEnv& env) {
  if (!env.mcp_on()) return base::fail(std::string("请先在添加功能中添加电脑控制"));
  auto address = read_mcp_address(env.client_dir);
  if (!address) return base::fail(std::move(address).error());
  if (base::unicode_trim(*address).empty()) return base::fail(std::string("请先填写 MCP 接入点 WSS 地址"));

  // Worked example: starts A and B both record launches = 0 and count no bridge. A relocks first,
  // launches, and raises launches to 1. B then finds 1 ≠ 0 and answers already_running without a
  // second launch.
  BridgeStartLock& lock = env.lock != nullptr ? *env.lock : bridge_start_lock();
  try {
    std::uint64_t launches_before = 0;
    {
      std::lock_guard guard(lock.mutex);
      // A lock marked broken refuses every later start. The switch is checked again because it may
      // have been turned off since the check made without the lock.
      if (lock.broken.load()) return base::fail(std::string("桥接启动正在恢复，请重试"));
      if (!env.mcp_on()) return base::fail(std::string("电脑控制已停用"));
      launches_before = lock.launches;
    }
    // Counted without the lock: a slow PowerShell holds up this start alone, to its limit.
    auto counted = env.run_script(kCountBridgeScript, kCountBridgeLimit);
    if (!counted || counted->exit_code != 0) return base::fail(std::string("无法检查桥接进程"));
    // Output that cannot be read as a number is treated like zero and does not prevent the launch;
    // only a positive count does.
    if (auto running = parse_bridge_count(counted->standard_output); running && *running > 0) {
      return std::string("already_running");
    }
    std::lock_guard guard(lock.mutex);
    if (lock.broken.load()) return base::fail(std::string("桥接启动正在恢复，请重试"));
    if (!env.mcp_on()) return base::fail(std::string("电脑控制已停用"));
    // Another start launched its bridge while this one counted: that one runs.
    if (lock.launches != launches_before) return std::string("already_running");
    const fs::path interpreter = mcp_client_interpreter(env.client_dir);
    std::error_code ec;
    // A missing interpreter, or an error while checking for one, refuses the start before anything
    // is launched or counted as launched.
    if (!fs::exists(interpreter, ec)) {
      return base::fail(std::string("找不到电脑控制虚拟环境（mcp_mini_venv），请先用 InstallAndRun.bat 安装"));
    }
    auto launched = env.launch(mcp_client_launch(env.client_dir, "mcp_pipe.py"));
    if (!launched) return base::fail("MCP 桥接启动失败: " + launch_failure_text(launched.error()));
    ++lock.launches;
    return std::string("started");
  } catch (...) {
    lock.broken.store(true);
    throw;
  }
}

void restore_mcp_bridge(const McpBridgeEnv& env) {
  // Nothing is logged when the switch is off or the address is missing or blank. Otherwise the
  // line says started_or_running or failed, failed also after an exception.
  if (!env.mcp_on()) return;
  auto address = read_mcp_address(env.client_dir);
  if (!address || base::unicode_trim(*address).empty()) return;
  std::string result = "failed";
  try {
    if (start_mcp_bridge(env)) result = "started_or_running";
  } catch (...) {
    // The lock is marked; the restore itself reports nothing else.
  }
  if (env.log) env.log("mcp_bridge phase=restore result=" + result);
}

base::Expected<std::string, std::string> stop_mcp_bridge(const McpBridgeEnv& env) {
  auto stopped = env.run_script(kStopBridgeScript, kStopBridgeLimit);
  // Only a failure to run PowerShell is an error. The script's exit code is not checked, so a
  // non-zero exit still answers stopped.
  if (!stopped) return base::fail("无法调用 PowerShell: " + stopped.error());
  return std::string("stopped");
}

base::Expected<std::string, std::string> restart_mcp_client(const McpBridgeEnv& env) {
  if (!env.mcp_on()) return base::fail(std::string("请先在添加功能中添加电脑控制"));
  auto stopped = env.run_script(settings::kStopComputerControlScript, settings::kStopComputerControlLimit);
  if (!stopped) return base::fail("无法调用 PowerShell: " + stopped.error());
  if (stopped->exit_code != 0) return base::fail(std::string("结束旧进程失败"));
  (env.clock != nullptr ? *env.clock : base::default_clock()).sleep_for(kServiceRestartPause);
  auto launched = env.launch(mcp_client_launch(env.client_dir, "backend_server.py"));
  if (!launched) return base::fail("电脑控制后台服务启动失败: " + launch_failure_text(launched.error()));
  return std::string("restarted");
}

}  // namespace quelto::app::integrations
