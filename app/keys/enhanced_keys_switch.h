#pragma once
// Switching the enhanced keys of the Xiaomi remotes on and off: the component download and
// the elevation prompt take long and can be cancelled, so the live helper status is shown
// through an override ("preparing", "authorizing", the last failure) and one request runs
// at a time. Also the start task that asks for elevation once on its own (at launch, after
// the "remote" component arrived), and the file enhanced-keys-enabled.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/key_input_status.h"

namespace quelto::app::keys {

inline constexpr std::string_view kEnhancedKeysEnabledFile = "enhanced-keys-enabled";
inline constexpr std::string_view kEnhancedRequestBusy =
    "增强请求正在处理，请先在 Windows 授权窗口完成或取消，再停用增强";
inline constexpr std::string_view kEnhancedComponentNotReady =
    "增强按键组件未就绪，本次未启动或下载；可在高级设置中安装组件后重试，原语音与普通按键未停用";

// What the switch and the start task use besides the platform; every empty member has the
// application's own default.
struct EnhancedKeysDeps {
  std::shared_ptr<PlatformBackend> platform;
  std::optional<settings::SettingsStore> store;  // none: the configuration folder is unknown
  std::function<base::Expected<void, std::string>(std::string_view component)> run_component_job;
  std::function<bool(std::string_view component)> is_component_installed;
  std::function<std::filesystem::path(std::string_view component, std::string_view relative)> resolve_component_file;
  // The scene check before a start: the connected Xiaomi model's current scene gets its
  // default enhanced-key bindings.
  std::function<base::Expected<void, std::string>(PlatformBackend&, const settings::SettingsStore&)> validate_scene;
};

// The status the front end sees: the live status merged with the override.
quelto::model::KeyHelperStatus get_enhanced_keys_status(PlatformBackend& platform);

// The command's body (blocking): the merged status when enabling while busy, else the live
// status after the switch, or the failure text.
base::Expected<quelto::model::KeyHelperStatus, std::string> set_enhanced_keys_enabled(bool enabled,
                                                                                  EnhancedKeysDeps deps);

// The start task's body (blocking); runs once per trigger and never downloads.
void enhanced_keys_start_task(EnhancedKeysDeps deps);

// Runs the start task on a thread of its own; never waits for it.
void spawn_enhanced_keys_start_task(EnhancedKeysDeps deps);

// Empties the override and frees the request guard (tests only).
void reset_enhanced_keys_state_for_tests();

}  // namespace quelto::app::keys
