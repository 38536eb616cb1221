#pragma once
// The assistant source update run behind `apply_radezer_patch`: a signed source patch is
// checked against the installed "ai" component, the assistant must be in standby, the new
// sources are staged beside `src`, the assistant is stopped, the folders are swapped, the
// assistant is started on the new sources and must report that it runs; only then is the
// transaction marked committed. Any failure after the stop puts the old sources back and
// starts the old assistant again. The bridge is reached only through GET /status.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/radezer_process.h"
#include "app/components/fixed_runtime_recovery.h"
#include "app/components/runtime_fs.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kPatchNotInstalledText = "岚宝组件尚未安装，可在添加功能中下载";
inline constexpr std::string_view kPatchBaseMismatchText = "岚宝更新包与当前组件版本不匹配";
inline constexpr std::string_view kPatchUpToDateText = "岚宝组件已是最新";
inline constexpr std::string_view kPatchAssistantOffText = "岚宝已关闭，开启后可检查组件更新";
inline constexpr std::string_view kPatchNotStandbyText = "岚宝当前未处于待命状态，请稍后重试";
inline constexpr std::string_view kPatchPortBusyText = "岚宝端口仍被占用";
inline constexpr std::string_view kPatchStartIncompleteText = "岚宝启动未完成";
inline constexpr std::string_view kPatchStartUnverifiedText = "岚宝启动验证未通过";
inline constexpr std::string_view kPatchUpdatedText = "岚宝已更新并自动重启";

// What the run works with; tests give their own.
struct SourceUpdateDeps {
  std::function<base::Result<model::source_patch::Patch>(std::string_view envelope)> verify;
  std::function<bool()> ai_installed;
  std::function<base::Expected<std::string, std::string>()> source_family;
  assistant::AssistantRuntime* runtime = nullptr;  // null: the process's
  std::function<bool()> module_on;                // the `radezer` feature module
  // GET /status with the run's probe client: the parsed reply, or none.
  std::function<std::optional<base::json::Value>()> fetch_status;
  FixedRuntimeRecovery* recovery = nullptr;  // null: the process's
  // Every change of the assistant folder (staging, swap, marker, clean-up) goes through it;
  // null: the real file system.
  RuntimeFs* fs = nullptr;
  std::function<void(std::string)> log;
  base::Clock* clock = nullptr;  // null: the process-wide clock
  std::chrono::milliseconds restart_limit{75000};
  std::chrono::milliseconds restart_poll{250};
};

SourceUpdateDeps default_source_update_deps(std::function<void(std::string)> log);

// The run's end: `normal` for an informational text (nothing to do, or updated), else the
// text is the failure's.
struct SourceUpdateOutcome {
  bool normal = false;
  std::string message;
};

SourceUpdateOutcome run_assistant_source_update(std::string_view envelope, const SourceUpdateDeps& deps);

// GET http://127.0.0.1:8931/status within 1.5 s, no proxy: the JSON body, or none for a
// failed request, a 4xx or 5xx status or a body that is not JSON. Never fails.
std::optional<base::json::Value> fetch_assistant_status_http();

}  // namespace quelto::app::components
