#pragma once
// The assistant page's lifecycle commands: start, restart, and the power switch. They join
// the power switch and the `radezer` feature module to the launch (radezer_process.h) and
// the managed stop; every start still goes through launch_assistant and its own gates, and
// the assistant is never killed.

#include <functional>
#include <string>
#include <string_view>

#include "app/assistant/radezer_process.h"
#include "base/clock.h"
#include "base/result.h"

namespace quelto::app::assistant {

inline constexpr std::string_view kPowerOffText = "岚宝 AI 已关闭，请先打开运行开关";
inline constexpr std::string_view kModuleOffText = "请先在添加功能中添加岚宝 AI";
inline constexpr std::string_view kUpdatingText = "岚宝正在更新，请稍后重试";
inline constexpr std::string_view kStopDeferredPrefix = "岚宝尚未正常退出，已延期：";
inline constexpr std::string_view kStillAnsweringText = "岚宝尚未退出，请稍后再次关闭";

// The pause between the stop and the new start of a restart.
inline constexpr auto kRestartPause = std::chrono::seconds(2);

struct LifecycleDeps {
  AssistantRuntime* runtime = nullptr;   // null: the process's
  std::function<bool()> module_on;       // the `radezer` switch, under the module lock
  // The capsule file sync (display and owner files, the capsule window) for the switch's new
  // state; its failure text.
  std::function<base::Expected<void, std::string>()> sync_capsule;
  base::Clock* clock = nullptr;          // null: the process-wide clock
  std::function<void(std::string)> log;  // diagnostic lines; null: none
};

// "started" or "already_running" (nothing started: an assistant answers, a child is alive,
// or the launch's gates declined, whose reason is logged), or the failure text.
base::Expected<std::string, std::string> start_radezer(const LifecycleDeps& deps);
// Stops the managed child, waits kRestartPause, starts again: "restarted" or
// "already_running", or the failure text; a stop that did not complete starts nothing.
// From its stop to its start no other start (the supervisor's included) takes its place.
base::Expected<std::string, std::string> restart_radezer(const LifecycleDeps& deps);
// Saves the power switch, syncs the capsule, then starts or stops the assistant; the switch
// after the command, or the failure text (the saved switch stays as saved).
base::Expected<bool, std::string> set_radezer_enabled(bool enabled, const LifecycleDeps& deps);

}  // namespace quelto::app::assistant
