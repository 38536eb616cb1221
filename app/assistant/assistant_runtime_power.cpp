// AssistantRuntime: the power switch (radezer-power.json), the autostart task and the
// supervisor.

#include <string_view>

#include "app/assistant/radezer_process.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/os_error.h"

namespace quelto::app::assistant {

namespace {

constexpr auto kSupervisorPeriod = std::chrono::seconds(20);
constexpr auto kSupervisorRelaunchPause = std::chrono::seconds(15);
// The file's own size is four or five bytes; anything beyond this is not a boolean.
constexpr std::size_t kPowerFileCap = 4096;

// One JSON boolean with JSON white space around it; anything else (a byte-order mark, True,
// 1, an empty text) is none.
std::optional<bool> parse_power_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string_view word = text.substr(first, last - first + 1);
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

}  // namespace

void AssistantRuntime::load_assistant_power() {
  bool on = true;
  // While the feature-module file is unknown there is no file to read: on, unread.
  if (const auto file = deps_.power_file ? deps_.power_file() : std::nullopt) {
    auto text = base::read_whole_file(*file, kPowerFileCap);
    if (text) {
      on = parse_power_text(*text).value_or(false);
    } else {
      on = text.error().code == base::kErrorFileNotFound;
    }
  }
  power_on_.store(on);
  log(std::string("radezer_power phase=loaded enabled=") + base::bool_text(on));
}

base::Expected<void, std::string> AssistantRuntime::save_assistant_power(bool enabled) {
  std::lock_guard g(lock_);
  if (updating()) return base::fail(std::string("岚宝正在更新，请稍后重试"));
  // Without the feature-module file there is no place that a later start would read it from.
  const auto file = deps_.power_file ? deps_.power_file() : std::nullopt;
  if (!file) return base::fail(std::string("岚宝运行开关保存失败"));
  if (auto written = base::write_file_atomic(*file, enabled ? "true" : "false", clock()); !written) {
    return base::fail(std::string("岚宝运行开关保存失败"));
  }
  power_on_.store(enabled);
  log(std::string("radezer_power phase=saved enabled=") + base::bool_text(enabled));
  return {};
}

void AssistantRuntime::assistant_autostart_task(const base::StopToken& stop) {
  // An assistant left by an earlier run holds the bridge port, so the launch below would
  // take it for a running one and no start could replace it: it is ended first. This runs on
  // the autostart's own thread, so a leftover that is slow to go holds no part of start-up.
  end_leftover_child(stop);
  const LaunchResult launched = launch_assistant(false);
  if (!launched) {
    log("radezer_autostart phase=completed terminal_result=failed reason=" + launched.error());
    return;
  }
  if (*launched) {
    log("radezer_autostart phase=completed terminal_result=passed action=launched");
    return;
  }
  log("radezer_autostart phase=completed terminal_result=passed action=already_running");
  // The line above is the fixed one; a start the gates declined also says why, so that a
  // refusal does not read as an assistant already running.
  if (const char* why = decline_reason()) log(std::string("radezer_autostart declined reason=") + why);
}

const char* AssistantRuntime::gate_reason() const {
  if (exiting()) return "exiting";
  if (updating()) return "updating";
  if (!power_on()) return "power_off";
  if (!deps_.module_on || !deps_.module_on()) return "module_off";
  return nullptr;
}

const char* AssistantRuntime::decline_reason() {
  if (const char* why = gate_reason()) return why;
  return restart_under_way() ? "restarting" : nullptr;
}

void AssistantRuntime::log_supervisor_skip(const char* reason) {
  if (last_supervisor_skip_ == reason) return;
  last_supervisor_skip_ = reason;
  log(std::string("radezer_supervisor action=skip reason=") + reason);
}

bool AssistantRuntime::supervisor_pass() {
  const char* skip = nullptr;
  if (!deps_.module_on || !deps_.module_on()) {
    skip = "module_off";
  } else if (!power_on()) {
    skip = "power_off";
  } else if (restart_under_way()) {
    skip = "restarting";  // the restart starts the assistant itself, after its pause
  } else if (probe_bridge_status()) {
    skip = "bridge_answering";
  }
  if (skip != nullptr) {
    log_supervisor_skip(skip);
    return false;
  }
  const char* declined = nullptr;
  const LaunchResult launched = launch_as(false, Starter::ordinary, &declined);
  if (!launched) {
    last_supervisor_skip_.clear();
    log("radezer_supervisor action=relaunch terminal_result=failed reason=" + launched.error());
  } else if (*launched) {
    last_supervisor_skip_.clear();
    log("radezer_supervisor action=relaunch terminal_result=passed");
  } else {
    log_supervisor_skip(declined != nullptr ? declined : "not_launched");
  }
  return true;
}

void AssistantRuntime::assistant_supervisor_loop(const base::StopToken& stop) {
  base::Clock& c = clock();
  if (!stop.sleep_for(c, kSupervisorPeriod)) return;
  // A look that starts nothing names why only when the reason changes: a module left off
  // for days writes one line, not one every 20 s into a log without a size limit.
  while (!exiting()) {
    if (supervisor_pass() && !stop.sleep_for(c, kSupervisorRelaunchPause)) return;
    if (!stop.sleep_for(c, kSupervisorPeriod)) return;
  }
  log_supervisor_skip("exiting");
}

}  // namespace quelto::app::assistant
