#pragma once
// The diagnostics commands: the runtime snapshot and the text-free diagnostic report of the
// platform, the log folder opened in the file manager, and the front end's own theme and
// diagnostic events written into the diagnostic log. Text from the front end reaches the
// log only through a strict character filter ("invalid" otherwise), so every line keeps its
// key=value form.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_registry.h"
#include "app/output.h"
#include "app/platform/platform_backend.h"

namespace quelto::app::commands {

// Opens a folder in the file manager; the failure is the opener's message.
using FolderOpener = std::function<MessageResult<void>(const std::filesystem::path& folder)>;

struct DiagnosticsCommandDeps {
  // The application state's platform (null before setup registered it).
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  // The application's version as the package information gives it.
  std::function<std::string()> app_version;
  LogSink log;  // null: the process-wide diagnostic log
  // The diagnostic log's folder; null: the process-wide log's.
  std::function<std::optional<std::filesystem::path>()> log_directory;
  // Null: open_folder_stand_in.
  FolderOpener open_folder;
};

void register_diagnostics_commands(CommandRegistry& registry, DiagnosticsCommandDeps deps);

// The file manager of this stand-in: an existing folder is recorded as opened (its path
// goes to standard error, as the shell's opener does); a missing one fails with "目录不存在".
MessageResult<void> open_folder_stand_in(const std::filesystem::path& folder);

// A front-end text as logged: unchanged when it is 1 to 64 bytes of ASCII letters, digits,
// "-", "." and "_", else "invalid".
std::string frontend_field_for_log(std::string_view value);

}  // namespace quelto::app::commands
