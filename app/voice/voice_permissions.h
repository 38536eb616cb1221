#pragma once
// voice-permissions.json: the five switches that say what voice requests from the assistant
// side may do. The file lies in the application configuration folder and is read anew by
// every reader (nothing is cached), so a change counts from the next request on. A missing
// file grants everything and is not created by reading; a damaged one is never touched.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/voice_records.h"

namespace quelto::app::voice {

inline constexpr const char* kVoicePermissionsFileName = "voice-permissions.json";

inline constexpr std::string_view kPermissionsUnreadable = "无法读取语音权限";
inline constexpr std::string_view kPermissionsInvalid = "语音权限配置无效，原文件已保留";
inline constexpr std::string_view kPermissionsSaveFailed = "权限保存失败";

// Resolves the application configuration folder; the failure is the resolver's text.
using ConfigDirResolver = std::function<base::Expected<std::filesystem::path, std::string>()>;

struct VoicePermissionsEnv {
  ConfigDirResolver config_dir;
  LogSink log;                   // null: the process-wide diagnostic log
  base::Clock* clock = nullptr;  // paces the atomic write's retries; null: process-wide
};

// The text as a permission set: any number of leading U+FEFF, one object under the record
// rules (missing keys granted, unknown or repeated keys and non-boolean values refused),
// then only white space.
base::Expected<model::Permissions, std::string> parse_voice_permissions(std::string_view text);
// The compact form, keys in the fixed order.
std::string render_voice_permissions(const model::Permissions& permissions);

base::Expected<model::Permissions, std::string> load_voice_permissions(const VoicePermissionsEnv& env);
// Writes the set atomically and logs "voice_permissions action=saved"; answers the set.
base::Expected<model::Permissions, std::string> save_voice_permissions(const model::Permissions& permissions,
                                                                       const VoicePermissionsEnv& env);

}  // namespace quelto::app::voice
