#pragma once
// Small helpers of the settings tests: file identities and names, and a diagnostic log of
// their own whose lines can be read back.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::settings::testing {

using quelto::testing::mode_of;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// File names in `dir` that start with `prefix`.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// A diagnostic log writing to its own file, whatever QUELTO_GATT_LOG says.
class CapturedLog {
 public:
  explicit CapturedLog(const std::filesystem::path& file)
      : file_(file), log_([](const char*) -> std::optional<std::string> { return std::nullopt; }, nullptr) {
    log_.init(file_, base::BuildInfo{"0", "0", "0", "0", "0"});
  }

  base::DiagnosticLog* get() { return &log_; }

  // The messages of the lines written so far (the part after the fixed prefix).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(file_));
    static const std::string kLastPrefixField = " release_tag=0 ";
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find(kLastPrefixField); at != std::string::npos) {
        out.push_back(line.substr(at + kLastPrefixField.size()));
      }
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  base::DiagnosticLog log_;
};

}  // namespace quelto::app::settings::testing
