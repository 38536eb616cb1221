#pragma once
// Key presets: a change of the remote's bindings asked for by voice and handed over as a
// button-map request. "set_scoped" binds one (button, trigger) cell in the global scheme,
// the current scene or the foreground application's scheme; "create_app_scene" creates (or
// finds) that application's scheme. A preset is accepted only with the assistant and its
// MCP extension on, the voice permissions for settings and computer control granted, and
// within the 30 seconds before its deadline; at the moment of storing, the deadline, the
// remote's connection and (for the application scope) the foreground window are checked
// again, so a late or redirected preset stores nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/profiles/scene_service.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "quelto-model/app_settings.h"
#include "quelto-model/button_action.h"
#include "quelto-model/link_state.h"
#include "quelto-model/remote_button.h"
#include "quelto-model/remote_profiles.h"
#include "quelto-model/voice_records.h"
#include "quelto-windows/input/scene_foreground.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kKeyPresetNotConnected = "请先连接要修改的遥控器";
inline constexpr std::string_view kKeyPresetNotPermitted = "请开启岚宝 AI、MCP 扩展及电脑控制和软件设置权限";
inline constexpr std::string_view kKeyPresetClockBroken = "系统时钟异常";
inline constexpr std::string_view kKeyPresetExpired = "按键预设请求已过期，请重新发起";
inline constexpr std::string_view kKeyPresetNoAppScene = "当前没有生效的应用场景，可切到目标应用并按前台应用设置";
inline constexpr std::string_view kKeyPresetBadScope = "按键范围无效，请选择全局、当前场景或前台应用";
inline constexpr std::string_view kKeyPresetNoWindow = "岚宝没有提供目标窗口，请更新岚宝组件后重试";
inline constexpr std::string_view kKeyPresetNoProcess = "岚宝没有提供目标进程，请更新岚宝组件后重试";
inline constexpr std::string_view kKeyPresetWindowMoved = "发出按键预设命令后前台窗口已变化，未保存";
inline constexpr std::string_view kKeyPresetNotAnApp = "请先切到要配置的应用窗口";
inline constexpr std::string_view kKeyPresetNoScene = "按键场景不存在";
inline constexpr std::string_view kKeyPresetConnectionChanged = "遥控器连接已变化，请重试";
inline constexpr std::string_view kKeyPresetForegroundChanged = "前台窗口已变化，未保存按键预设";

// A preset is accepted while now < expires_at <= now + this.
inline constexpr std::uint64_t kKeyPresetWindowSeconds = 30;

// What a key preset reads of its button-map request and of the request's context (one
// connection reading and one profile snapshot, taken when the request was read).
struct KeyPresetRequest {
  std::string id;
  std::string op;  // "set_scoped" or "create_app_scene"
  model::RemoteModel remote_model = model::RemoteModel::unknown;
  bool connected = false;
  std::uint64_t connection_generation = 0;
  // The button the request's button check resolved, when it had a button and passed.
  std::optional<model::RemoteButton> button;
  std::string model_id;  // "rc001", "rc003", "g10", or "unknown"
  base::Expected<model::ProfileSnapshot, std::string> snapshot = base::fail(std::string());
  base::json::Value request;  // the whole request object
};

// The cell a "set_scoped" preset binds (button already checked, action already read).
struct KeyPresetBinding {
  model::ButtonTrigger trigger = model::ButtonTrigger::single;
  model::RemoteButton button = model::RemoteButton::back;
  model::ButtonAction action;
};

struct KeyPresetDeps {
  base::Clock* clock = nullptr;  // wall time; null: the process-wide clock
  std::shared_ptr<PlatformBackend> platform;
  std::function<model::Modules()> modules;  // the process-wide switches
  std::function<base::Expected<model::Permissions, std::string>()> voice_permissions;
  std::function<base::Expected<windows::ForegroundApp, std::string>()> read_foreground_app;
  std::function<base::Expected<std::string, std::string>(std::string_view target,
                                                         const std::vector<model::CustomAppPick>& applications)>
      resolve_open_app_target;
  // The profile save (with its locks, revision check and engine hand-over), running
  // `check` right before it stores.
  std::function<MessageResult<model::ProfileSnapshot>(std::string model, std::uint64_t expected_revision,
                                                      model::Profile profile, PreCommitCheck check)>
      save_remote_profile;
  // Emits "remote-profile-switched" with the model; the outcome is ignored.
  std::function<void(std::string_view model)> emit_profile_switched;
  LogSink log;
};

// What the commit check compares with at the moment of storing.
struct KeyPresetCommitData {
  std::optional<windows::ForegroundApp> foreground;  // application scope only
  std::uint64_t expires_at = 0;
  std::uint64_t connection_generation = 0;
  model::RemoteModel remote_model = model::RemoteModel::unknown;
};

// The reply text on success (the key-preset form: compact, keys in byte order), or the
// failure text, which the request exchange answers in its standard form.
MessageResult<std::string> apply_key_preset(const KeyPresetRequest& request, std::optional<KeyPresetBinding> binding,
                                            const KeyPresetDeps& deps);

// The deadline, the connection and the captured foreground window, once more.
MessageResult<void> key_preset_commit_check(const KeyPresetCommitData& data, const KeyPresetDeps& deps);

// `expires_at` of a request: an unsigned integer, anything else 0.
std::uint64_t request_expires_at(const base::json::Value& request);
// Whether a request expiring at `expires_at` may still run at `now` (seconds since 1970):
// now < expires_at <= now + window.
bool request_window_open(std::uint64_t now, std::uint64_t expires_at, std::uint64_t window_seconds);
// now < expires_at <= now + 30, with the clock's wall time; the two clock texts otherwise.
MessageResult<void> check_key_preset_deadline(std::uint64_t expires_at, const base::Clock& clock);

}  // namespace quelto::app::profiles
