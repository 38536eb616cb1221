#pragma once
// Files that stand for named kernel objects in the per-user runtime folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::winport {

// The file-name form of an object name: "Local\" (the session namespace, the same as no
// prefix) is dropped, then every byte outside [A-Za-z0-9._-] becomes %XX, so distinct
// names never share a file and no name can leave the folder.
std::string escape_object_name(std::string_view name);

// <runtime folder>/<kind>-<escaped name><suffix>. Fails for an empty name or when the
// runtime folder is refused.
base::Result<std::filesystem::path> object_file(std::string_view kind, std::string_view name,
                                                std::string_view suffix);

}  // namespace quelto::winport
