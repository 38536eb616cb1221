#pragma once
// Staging of an assistant source patch: the whole `src` is copied into `next` of a new
// transaction folder, each file of the patch is checked against what is there and written
// into the copy, and the copy gets the patch's revision record. `src` itself is never
// touched; the swap, the start on the new tree and the marker are the patch flow's.

#include <filesystem>
#include <string>

#include "app/components/fixed_runtime_recovery.h"
#include "app/components/runtime_fs.h"
#include "base/result.h"
#include "quelto-model/package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kPatchHasInvalidPathText = "岚宝更新包包含无效文件路径";
inline constexpr std::string_view kPatchHasDuplicateFileText = "岚宝更新包包含重复文件";
inline constexpr std::string_view kPatchFileFormatInvalidText = "岚宝更新文件格式无效";
inline constexpr std::string_view kPatchFileDigestMismatchText = "岚宝更新文件校验失败";

// "岚宝文件 <path> 与官方基线不同，已保留本机文件": the local file is in a state the patch
// does not list.
std::string local_file_differs_text(std::string_view path);

// Stages `patch` for the assistant's application folder `root`. The transaction folder is
// created first, non-recursively: when that fails (one exists, the root is missing) the
// system's text is returned and nothing is cleaned up, as an existing folder belongs to a
// transaction the resolution must settle. Each file, in list order: its path must pass
// validate_patch_path and not repeat another's (ASCII case ignored), its `data` must be
// Base64 of non-empty content with the digest `sha256`; a target that already has that
// digest is left as it is, otherwise it must have a digest listed in `before`, or be
// absent with a null listed. After any failure past the folder's creation the fixed
// runtime is recovered and, when that succeeded, the transaction resolved (both outcomes
// ignored: the resolution discards the staged folder) before the failure is returned.
// Every change goes through `fs`: each folder and file of the staged tree is flushed with
// its folder as it is made, so a tree swapped in later is on disk whole.
base::Expected<void, std::string> apply_assistant_update_package(const std::filesystem::path& root,
                                                                  quelto::model::source_patch::Patch patch,
                                                                  FixedRuntimeRecovery& recovery, RuntimeFs& fs);
// The same through a seam of its own.
base::Expected<void, std::string> apply_assistant_update_package(
    const std::filesystem::path& root, quelto::model::source_patch::Patch patch,
    FixedRuntimeRecovery& recovery = current_fixed_runtime_recovery());

// The fixed runtime's recovery on `root`, then, when it succeeded, the resolution of the
// source transaction (its changes through `fs`).
base::Result<void> recover_assistant_folders(const std::filesystem::path& root, FixedRuntimeRecovery& recovery,
                                             RuntimeFs& fs);
base::Result<void> recover_assistant_folders(const std::filesystem::path& root,
                                             FixedRuntimeRecovery& recovery = current_fixed_runtime_recovery());

}  // namespace quelto::app::components
