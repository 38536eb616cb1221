#pragma once
// File-system steps of the assistant's source transactions. None of them follows a link:
// the assistant folder belongs to the user, and a link planted in it must not lead a copy,
// a check or a removal anywhere else. Every error's message is its display text: the
// system's text with "(os error N)", or the program's own message.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace quelto::app::components {

class RuntimeFs;

inline constexpr std::string_view kSourceTreeHasLinkText = "岚宝源码目录含有链接";
inline constexpr std::string_view kSourceTreeMissingText = "找不到岚宝源码目录";
// Something other than a file, a folder or a link (a FIFO, a socket, a device).
inline constexpr std::string_view kSourceTreeHasSpecialFileText = "岚宝源码目录含有非普通文件，原文件保留";

// A failed OS call (errno `err`) as an error whose message is its display text.
base::Error source_os_error(int err);

// Whether something is at `path`, judged by the entry itself: false when it is not found
// (nor is a folder on its way), true for anything but a link; a link of any kind is refused
// with "岚宝源码目录含有链接", any other failure is returned.
base::Result<bool> path_exists_without_link(const std::filesystem::path& path);

// What a copy of a source tree makes, each with its path relative to the copy's top: every
// folder (the top itself as the empty path) before anything in it, and every file with its
// bytes. A failure ends the copy and is returned.
struct SourceTreeSink {
  std::function<base::Result<void>(const std::filesystem::path& relative)> make_folder;
  std::function<base::Result<void>(const std::filesystem::path& relative, std::string_view bytes)> make_file;
};

// Copies the folder `source` into `sink`, leaving out every entry named `__pycache__` and
// every ".pyc" file. A link at `source` or anywhere in it fails with "岚宝源码目录含有链接",
// a `source` that is no folder with "找不到岚宝源码目录", anything in it that is neither a
// file nor a folder with "岚宝源码目录含有非普通文件，原文件保留". The first failure ends the
// copy; what was copied stays.
base::Result<void> copy_source_tree(const std::filesystem::path& source, const SourceTreeSink& sink);

// The same into the new folder `destination` (its parent must exist, it must not), every
// folder and file made through `fs`: each file flushed with its folder, each folder's entry
// flushed in its parent, as it is made (source_tree_copy.cpp).
base::Result<void> copy_source_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    RuntimeFs& fs);

// Removes `path` and, for a folder, everything in it. A link is removed as a link and never
// entered, wherever it is in the tree. Nothing at `path` is success.
base::Result<void> remove_source_tree(const std::filesystem::path& path);

}  // namespace quelto::app::components
