#pragma once
// Configuration import and export: the front end composes a configuration document and
// reads it back; the back end only moves it between the front end and a file the user
// chooses. The text is opaque here: it must be at most 2 MB and one JSON object, and is
// otherwise written and returned byte for byte (byte-order marks included).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/settings/file_dialogs.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace quelto::app::settings {

inline constexpr std::size_t kMaxConfigurationFileBytes = 2'097'152;

inline constexpr const char* kConfigurationTooLargeMessage = "配置文件不能超过 2 MB";
inline constexpr const char* kConfigurationInvalidJsonMessage = "配置文件不是有效的 JSON";
inline constexpr const char* kConfigurationNotObjectMessage = "配置文件格式不正确";
inline constexpr const char* kConfigurationUnreadableMessage = "无法读取文件";
inline constexpr const char* kConfigurationWriteFailedMessage = "导出文件写入失败";
inline constexpr const char* kImportTaskFailedMessage = "导入任务失败";
inline constexpr const char* kExportTaskFailedMessage = "导出任务失败";

// At most 2,097,152 bytes, and after any leading U+FEFF characters one JSON object with
// nothing but whitespace after it. Looks at the text only; duplicate keys and the content
// are not examined.
base::Expected<void, std::string> check_configuration_file_json(std::string_view text);

// What the two tasks need.
struct ConfigurationFileDeps {
  // The configuration file dialog (pick_configuration_file_path on the process-wide
  // dialog host when empty).
  std::function<FileDialogOutcome(bool save)> pick_path;
  // Paces the atomic write's retries; null: the process-wide clock.
  base::Clock* clock = nullptr;
};

// The import's task: the chosen file's text, the user's cancel, or a message.
struct ConfigurationRead {
  enum class Kind { text, cancelled, failed };

  Kind kind = Kind::cancelled;
  std::string text;  // the file's text, or the message

  friend bool operator==(const ConfigurationRead&, const ConfigurationRead&) = default;
};
ConfigurationRead read_configuration_file(const ConfigurationFileDeps& deps);

// The export's task: written, the user's cancel, or a message.
struct ConfigurationWrite {
  enum class Kind { written, cancelled, failed };

  Kind kind = Kind::cancelled;
  std::string message;

  friend bool operator==(const ConfigurationWrite&, const ConfigurationWrite&) = default;
};
ConfigurationWrite write_configuration_file(std::string text, const ConfigurationFileDeps& deps);

// The commands' last step, back from their task: the one log line of a finished task
// ("configuration_import phase=read success=..." / "configuration_export success=...") and
// the answer as compact JSON (the text as a JSON string or null; true or false) or the
// failure message. `log` null: the process-wide log. A task that ended abnormally never
// gets here: its command fails with kImportTaskFailedMessage / kExportTaskFailedMessage
// and logs nothing.
base::Expected<std::string, std::string> finish_configuration_import(ConfigurationRead read,
                                                                     base::DiagnosticLog* log = nullptr);
base::Expected<std::string, std::string> finish_configuration_export(ConfigurationWrite written,
                                                                     base::DiagnosticLog* log = nullptr);

}  // namespace quelto::app::settings
