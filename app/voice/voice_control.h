#pragma once
// Setting requests spoken to the assistant: the request object of a "software_control"
// document of the button-map request channel, decided and carried out here. Reading
// actions are answered at once; changing ones (and unknown ones) first need the `settings`
// voice permission and an expiry stamp at most 30 seconds ahead, so a request written long
// ago or replayed does nothing. Replies are generic JSON values, whose objects keep their
// keys in ascending byte order at every level.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/app_settings.h"
#include "quelto-model/voice_records.h"
#include "quelto-model/vox3_bindings.h"

namespace quelto::app::voice {

inline constexpr std::string_view kVoiceSettingsOff = "语音修改设置已关闭，请到我的 → 权限开启";
inline constexpr std::string_view kClockUnavailable = "系统时钟不可用";
inline constexpr std::string_view kRequestExpired = "设置请求已过期，请重试";
inline constexpr std::string_view kUnsupportedAction = "不支持的语音设置操作";
inline constexpr std::string_view kInstallDirUnreadable = "无法读取安装位置";
inline constexpr std::string_view kInstallDirInvalid = "安装位置无效";
inline constexpr std::string_view kThemeInvalid = "主题只能是 light、dark 或 system";
inline constexpr std::string_view kThemeRefreshFailed = "主题已保存，但页面刷新失败，请重新打开窗口";
inline constexpr std::string_view kModuleMissing = "缺少功能名称";
inline constexpr std::string_view kEnabledMissing = "请明确开启或关闭";
inline constexpr std::string_view kModuleUnknown = "不支持的功能名称";
inline constexpr std::string_view kAssistantOffByVoice = "请在界面关闭岚宝；语音对话中可说切回语音输入使其待机";
inline constexpr std::string_view kModulesMalformed = "功能设置格式错误";
inline constexpr std::string_view kTriggerMissing = "缺少单击、双击或长按";
inline constexpr std::string_view kTriggerNotBKey = "只能修改 B 键预设；BOOT 保持按住说话";
inline constexpr std::string_view kBindingsMalformed = "预设格式错误";

// A fresh request expires after now and at most this far ahead.
inline constexpr std::int64_t kRequestWindowSeconds = 30;

inline constexpr const char* kModulesChangedEvent = "mivora-modules-changed";

using JsonResult = base::Expected<base::json::Value, std::string>;

// Everything the handler reads and changes; each member is called anew for every request.
struct VoiceControlDeps {
  std::function<base::Expected<model::Permissions, std::string>()> load_permissions;
  base::Clock* clock = nullptr;  // wall time of the expiry check; null: the process-wide clock
  std::function<base::Expected<model::vox3::Bindings, std::string>()> get_vox3_bindings;
  std::function<base::Expected<model::vox3::Bindings, std::string>(const model::vox3::Bindings&)> set_vox3_bindings;
  std::function<std::string()> app_version;
  // The running executable's path; none when it cannot be obtained.
  std::function<std::optional<std::filesystem::path>()> current_exe;
  std::function<base::Expected<model::AppSettings, std::string>()> load_settings;
  std::function<base::Expected<void, std::string>(model::ThemePreference)> save_theme;
  // Every open window follows the theme (none: the system's).
  std::function<void(model::ThemePreference)> set_window_theme;
  // Emits an event to every window; false when it could not be emitted.
  std::function<bool(std::string_view name, std::string_view json)> emit;
  std::function<model::Modules()> modules_snapshot;    // the process-wide switches, copied under their lock
  std::function<model::Modules()> current_modules;     // current_feature_modules
  // apply_feature_modules, waited for; the switches as applied.
  std::function<base::Expected<model::Modules, std::string>(const model::Modules&)> apply_modules;
  std::function<JsonResult()> microphone_status;  // microphone_status_value
  std::function<JsonResult(const base::json::Value& request)> apply_microphone;
  std::function<JsonResult()> open_dictation_setup_page;
  LogSink log;  // null: the process-wide diagnostic log
};

JsonResult handle_voice_control_request(const VoiceControlDeps& deps, const base::json::Value& request);

// The modules_set step that builds the set handed on: `module` switched, its dependencies
// on when switching on, cloud_automation following automation both ways. Exposed for tests.
base::Expected<model::Modules, std::string> modules_with_change(const model::Modules& current, std::string_view module,
                                                                bool enabled);

}  // namespace quelto::app::voice
