#pragma once
// Per-user folders of the Linux stand-in and private folder creation. Files and folders the
// program creates are for its user only (folders 0700), and nothing is placed in a shared
// /tmp path that another user could have prepared.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace quelto::base {

// Looks up an environment variable; nullopt when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Creates `dir` and every missing ancestor with mode 0700 (before the umask). An existing
// folder, or a link to one, counts as success; an empty path needs nothing.
Result<void> create_private_directories(const std::filesystem::path& dir);

// The per-user runtime folder: $XDG_RUNTIME_DIR/quelto, else /tmp/quelto-<uid>. Created
// 0700 when missing; fails unless it is a real folder owned by this user that nobody else
// can enter.
Result<std::filesystem::path> user_runtime_dir(const EnvLookup& env = process_env);

// The per-user temporary folder (what Windows calls the system temporary folder): $TMPDIR
// when set, else the per-user runtime folder.
Result<std::filesystem::path> system_temp_dir(const EnvLookup& env = process_env);

}  // namespace quelto::base
