#pragma once
// The endpoint file: how tools and tests on this machine find the running shell and the
// windows' tokens. <local app-data>/Quelto/shell-endpoint.json, mode 0600 from the start:
//   {"pid":N,"origin":"http://127.0.0.1:P","tokens":{"main":"...",...}}

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quelto::shell {

std::filesystem::path endpoint_file_path(const std::filesystem::path& local_app_data);

std::string endpoint_file_text(long pid, const std::string& origin,
                               const std::vector<std::pair<std::string, std::string>>& tokens);

// Writes the file (creating its folder, 0700), replacing it whole.
base::Result<void> write_endpoint_file(const std::filesystem::path& path, long pid, const std::string& origin,
                                       const std::vector<std::pair<std::string, std::string>>& tokens);

// Removes the file when it names `pid`: at exit the shell takes back only its own file,
// never one another run has written since. True when it was removed.
bool remove_endpoint_file_of(const std::filesystem::path& path, long pid);

}  // namespace quelto::shell
