#pragma once
// A fresh private folder (0700) for one test, removed with everything in it afterwards,
// and the whole-file reads and writes tests check files with.

#include <filesystem>
#include <string>

namespace quelto::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with `contents`.
void write_file(const std::filesystem::path& path, const std::string& contents);
// The permission bits of what `path` names (links followed); 0 when it does not exist.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace quelto::testing
