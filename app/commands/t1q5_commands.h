#pragma once
// The T1 and Q5 commands: the per-model mapping stores (t1_mapping_configuration,
// q5_mapping_configuration), the consumer-key mapping switches (t1_consumer_mapping_test,
// q5_consumer_mapping), the Q5 probe (q5_device_status) and the Q5 takeover switch and
// status (set_q5_keys_enabled, get_q5_keys_status).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/command_registry.h"
#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/key_input_status.h"

namespace quelto::app::commands {

inline constexpr std::string_view kMissingT1ConfigText = "缺少 T1 配置";
inline constexpr std::string_view kUnknownT1ActionText = "未知 T1 配置操作";
inline constexpr std::string_view kMissingQ5ConfigText = "缺少 Q5 配置";
inline constexpr std::string_view kUnknownQ5ActionText = "未知 Q5 配置操作";

// The blocking task of set_q5_keys_enabled that switches the Q5 takeover (the remote
// profiles' side): enabled, the platform and the settings store → the Q5 helper's status.
using Q5AutoMappingTask = std::function<base::Expected<quelto::model::KeyHelperStatus, std::string>(
    bool enabled, std::shared_ptr<PlatformBackend> platform, const settings::SettingsStore& store)>;

struct T1Q5CommandDeps {
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  LogSink log;
  // Makes sure the component is downloaded and ready; empty: the component download job.
  std::function<base::Expected<void, std::string>(std::string_view id)> download_component;
  // Empty: the Q5 takeover switch is not available in this build.
  Q5AutoMappingTask q5_auto_mapping;
};

void register_t1q5_commands(CommandRegistry& registry, T1Q5CommandDeps deps);

// The bodies, on the caller's thread.
base::Expected<quelto::model::ButtonMappings, std::string> t1_mapping_configuration_task(
    const settings::SettingsStore& store, const std::string& action,
    std::optional<quelto::model::ButtonMappings> mappings, const LogSink& log);
base::Expected<quelto::model::ButtonMappings, std::string> q5_mapping_configuration_task(
    const settings::SettingsStore& store, const std::string& action,
    std::optional<quelto::model::ButtonMappings> mappings, const LogSink& log);
base::Expected<quelto::model::Q5DeviceStatus, std::string> q5_device_status_task(const LogSink& log);

}  // namespace quelto::app::commands
