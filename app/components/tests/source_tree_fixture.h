#pragma once
// Folder fixtures of the source transaction tests: build a tree from a listing and read one
// back, links shown as links, so a test can say exactly what a step left behind.

#include <filesystem>
#include <map>
#include <string>

#include "test-support/scratch_dir.h"

namespace quelto::app::components::source_fixture {

// Relative path ("/"-separated) -> "dir", "link:<target>" or the file's contents.
using Tree = std::map<std::string, std::string>;

inline constexpr const char* kDir = "dir";

// Creates each entry of `tree` below `folder` (folders of a path are made as needed).
inline void make_tree(const std::filesystem::path& folder, const Tree& tree) {
  std::filesystem::create_directories(folder);
  for (const auto& [relative, what] : tree) {
    const std::filesystem::path p = folder / relative;
    std::filesystem::create_directories(p.parent_path());
    if (what == kDir) {
      std::filesystem::create_directories(p);
    } else if (what.starts_with("link:")) {
      std::filesystem::create_symlink(what.substr(5), p);
    } else {
      quelto::testing::write_file(p, what);
    }
  }
}

// What is below `folder`, links not followed; empty when it does not exist.
inline Tree read_tree(const std::filesystem::path& folder) {
  Tree tree;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) {
      tree[relative] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[relative] = kDir;
    } else {
      tree[relative] = quelto::testing::read_file(it->path());
    }
  }
  return tree;
}

}  // namespace quelto::app::components::source_fixture
