#pragma once
// File-system steps of the assistant's source transactions. None of them follows a link:
// the assistant folder belongs to the user, and a link planted in it must not lead a copy,
// a check or a removal anywhere else. Every error's message is its display text: the
// system's text with "(os error N)", or the program's own message.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quelto::app::components {

inline constexpr std::string_view kSourceTreeHasLinkText = "岚宝源码目录含有链接";
inline constexpr std::string_view kSourceTreeMissingText = "找不到岚宝源码目录";

// A failed OS call (errno `err`) as an error whose message is its display text.
base::Error source_os_error(int err);

// Whether something is at `path`, judged by the entry itself: false when it is not found
// (nor is a folder on its way), true for anything but a link; a link of any kind is refused
// with "岚宝源码目录含有链接", any other failure is returned.
base::Result<bool> path_exists_without_link(const std::filesystem::path& path);

// Copies the folder `source` into the new folder `destination` (its parent must exist, it
// must not), leaving out every entry named `__pycache__` and every ".pyc" file. A link at
// `source` or anywhere in it fails with "岚宝源码目录含有链接", a `source` that is no folder
// with "找不到岚宝源码目录". The first failure ends the copy; what was copied stays.
base::Result<void> copy_source_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes `path` and, for a folder, everything in it. A link is removed as a link and never
// entered, wherever it is in the tree. Nothing at `path` is success.
base::Result<void> remove_source_tree(const std::filesystem::path& path);

// Renames `from` to `to`, which must not exist (nothing is replaced).
base::Result<void> move_source_entry(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quelto::app::components
