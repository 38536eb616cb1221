#pragma once
// Path safety of the fixed runtime package: package paths from the documents are validated
// before they are joined to a folder, every path is looked at without following links (a
// symbolic link stands for a reparse point and is refused with "固定运行包路径含重解析点"),
// parents must be plain folders, trees are listed in a fixed way and folders are moved only
// to names that do not exist yet. Messages are of kind invalid data; OS failures pass
// through. Only move_without_overwrite and protect_tree change anything, through the seam.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/components/runtime_error.h"
#include "app/components/runtime_fs.h"
#include "quelto-model/runtime_package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kReparsePointText = "固定运行包路径含重解析点";
inline constexpr std::string_view kPackagePathInvalidText = "固定运行包路径无效";
inline constexpr std::string_view kParentNotFolderText = "固定运行包父目录无效";
inline constexpr std::string_view kMoveSourceNoParentText = "原路径无父目录";
inline constexpr std::string_view kMoveTargetNoParentText = "目标路径无父目录";
inline constexpr std::string_view kMoveTargetExistsText = "事务目标已存在，未覆盖";
inline constexpr std::string_view kPackageFolderNotFolderText = "包目录不是普通目录";
inline constexpr std::string_view kPackageFileNameInvalidText = "包文件名无效";
inline constexpr std::string_view kSourceScopeInvalidText = "源码范围无效";

// Package file sets, ordered by the bytes of the "/"-joined name.
using PackageFileSet = std::set<std::string>;
// Source files by path relative to their root (compared part by part) with their bytes.
using SourceFileMap = std::map<std::filesystem::path, std::string>;

// The package path (relative, "/"-separated) as a relative path, or "固定运行包路径无效" for
// one that is empty, holds NUL, "\" or ":", begins with "/", or has an empty, "." or ".."
// part. Text only: nothing is looked up.
RuntimeResult<std::filesystem::path> checked_relative_path(std::string_view package_path);

// `root` joined with the checked package path, once no part below `root` that exists is a
// link ("固定运行包路径含重解析点"); the parts may be missing.
RuntimeResult<std::filesystem::path> checked_path_under(const std::filesystem::path& root,
                                                        std::string_view package_path);

// Whether something is at `path` (the entry itself): false for not found (the file or a
// folder on its way), an error for a link or any other failure.
RuntimeResult<bool> probe_path(const std::filesystem::path& path);

// The path and each ancestor up to the root are plain folders: a failed status query (not
// found included) is returned, a link fails with "固定运行包路径含重解析点", anything else
// with "固定运行包父目录无效".
RuntimeResult<void> require_plain_directories(const std::filesystem::path& path);

// Whether `path` is a regular file of the recorded size and SHA-256: missing or a folder is
// false; a wrong size is false without reading; a link is an error.
RuntimeResult<bool> file_matches_spec(const std::filesystem::path& path, const model::runtime_package::FileSpec& spec);

// Renames `from` to `to` after checking: both have parents whose chains are plain folders
// ("原路径无父目录", "目标路径无父目录"), `from` is no link, `to` does not exist
// ("事务目标已存在，未覆盖"). The rename itself is RuntimeFs::rename_no_replace (no overwrite
// even if something appears meanwhile, never a copy across file systems, both folders
// flushed).
RuntimeResult<void> move_without_overwrite(RuntimeFs& fs, const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Adds every file under `folder` to `out` as prefix "/" relative path ("/"-joined); a missing
// folder adds nothing. Interpreter caches edge_tts/__pycache__/*.cpython-310.pyc and
// edge_playback/__pycache__/*.cpython-310.pyc (exactly three parts) are left out.
// "包目录不是普通目录" when `folder` is no folder, "包文件名无效" for a name that is not
// UTF-8, "固定运行包路径含重解析点" for a link anywhere.
RuntimeResult<void> collect_package_files(const std::filesystem::path& folder, std::string_view prefix,
                                          PackageFileSet& out);

// Adds every source file under `folder` (which lies under `root`) to `out` with its bytes,
// skipping "__pycache__" entries and files whose extension is "pyc" (that case only). A link
// fails with "固定运行包路径含重解析点", anything else that is neither a file nor a folder
// with "岚宝源码目录含有非普通文件，原文件保留".
RuntimeResult<void> collect_source_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                         SourceFileMap& out);

// The total size of the files under `path` (a file: its size).
RuntimeResult<std::uint64_t> tree_size(const std::filesystem::path& path);

// The owner-only protection (restrict_to_owner) on every entry under `path`, children before
// their folder. A link anywhere fails with "固定运行包路径含重解析点".
RuntimeResult<void> protect_tree(RuntimeFs& fs, const std::filesystem::path& path);

// The names in `folder` in byte order (no "." or ".."); the folder is opened without
// following a link.
RuntimeResult<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder);

// Whether an OS failure means "not found" (the file, or a folder on its way).
bool is_not_found(const RuntimeError& error);

}  // namespace quelto::app::components
