/*
 * Stages a patch as a new tree `next` inside the transaction folder, leaving `src` untouched.
 * stage copies `src` into `next`, then runs stage_file on each change in list order, sharing one
 * set of lower-cased paths to catch duplicates. The revision record is written last. stage_file
 * validates the path, decodes and verifies the content, and judges the copied local file against
 * the change's `before` digests. It then creates missing folders and writes the file. Every change
 * on disk goes through the RuntimeFs seam, and a failure after the transaction folder exists leads
 * to recovery and resolution.
 */
#include "app/components/source_staging.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "base/sha256.h"
#include "base/base64.h"
#include "app/components/file_record.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_tree.h"
#include "app/components/source_update_transaction.h"
#include "base/ascii.h"
#include "base/file_read.h"
#include "base/os_error.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
using quelto::model::source_patch::FileChange;
using quelto::model::source_patch::Patch;

namespace {

using Staged = base::Expected<void, std::string>;

Staged fail_text(std::string_view text) { return base::fail(std::string(text)); }

// Whether the file at `target` may be replaced by content with digest `sha256`; none when it
// already has that content.
base::Expected<std::optional<bool>, std::string> local_state_allows(const fs::path& target, const FileChange& change) {
  // `target` lies in the staged copy, so the state judged is the copied `src` file.
  auto current = base::read_regular_file_at(AT_FDCWD, target.string());
  if (!current) {
    const std::uint32_t code = current.error().code;
    // Any failure other than not-found, a non-regular file for example, ends staging with its
    // message.
    if (code != base::kErrorFileNotFound && code != base::kErrorPathNotFound) {
      return base::fail(base::os_error_message(current.error()));
    }
    // An absent file may be created only when `before` lists a null.
    return std::optional<bool>(std::ranges::any_of(change.before, [](const auto& b) { return !b.has_value(); }));
  }
  const std::string digest = base::sha256_hex(current->bytes);
  // An empty optional means the file already has the new content.
  if (digest == change.sha256) return std::optional<bool>();
  // With `before` = {null, D}, a file whose digest is D is allowed, and so is a missing file.
  const bool listed = std::ranges::any_of(change.before, [&](const auto& b) { return b && *b == digest; });
  return std::optional<bool>(listed);
}

// Creates the missing folders from `next` (which exists) down to `folder`, each flushed
// with its parent.
Staged create_parents(const fs::path& next, const fs::path& folder, RuntimeFs& seam) {
  fs::path at = next;
  // The parts of `folder` below `next`: for next/a/b these are "a" then "b". A file directly in
  // `next` yields ".", which exists and is skipped.
  for (const fs::path& part : folder.lexically_relative(next)) {
    at /= part;
    auto present = path_exists_without_link(at);
    if (!present) return base::fail(std::move(present).error().message);
    if (*present) continue;
    if (auto created = seam.create_dir(at); !created) return base::fail(std::move(created).error().message);
    // The parent is flushed so the new folder's entry is on disk.
    if (auto synced = seam.sync_dir(at.parent_path()); !synced) return base::fail(std::move(synced).error().message);
  }
  return {};
}

// Writes `bytes` as the file `target` of the staged tree, in place of the copy there. The
// tree is discarded whole when staging is interrupted, so the old copy goes first and the
// new file is made afresh, flushed with its folder.
Staged replace_staged_file(const fs::path& target, std::string_view bytes, RuntimeFs& seam) {
  auto present = path_exists_without_link(target);
  if (!present) return base::fail(std::move(present).error().message);
  if (*present) {
    // The old copy is removed first because the new content is written as a new file.
    if (auto removed = seam.remove_file(target); !removed) return base::fail(std::move(removed).error().message);
  }
  if (auto written = seam.write_new_file(target, bytes); !written) return base::fail(std::move(written).error().message);
  return {};
}

Staged stage_file(const fs::path& next, const FileChange& change, std::set<std::string>& seen, RuntimeFs& seam) {
  if (!validate_patch_path(change.path)) return fail_text(kPatchHasInvalidPathText);
  // Keys are lower-cased, so "A.py" after "a.py" is refused as a duplicate.
  if (!seen.insert(base::ascii_to_lower(change.path)).second) return fail_text(kPatchHasDuplicateFileText);
  const fs::path target = next / fs::path(change.path);

  std::optional<std::string> content = base::decode_base64_strict(change.data);
  if (!content) return fail_text(kPatchFileFormatInvalidText);
  // Empty content is refused under the digest text even when its digest matches.
  if (content->empty() || base::sha256_hex(*content) != change.sha256) return fail_text(kPatchFileDigestMismatchText);

  auto allowed = local_state_allows(target, change);
  if (!allowed) return base::fail(std::move(allowed).error());
  // A current file is still recorded in `seen`, so a later repeat of it fails.
  if (!allowed->has_value()) return {};  // already current: not written
  if (!**allowed) return base::fail(local_file_differs_text(change.path));

  if (auto made = create_parents(next, target.parent_path(), seam); !made) return made;
  return replace_staged_file(target, *content, seam);
}

Staged stage(const fs::path& root, const fs::path& next, const Patch& patch, RuntimeFs& seam) {
  // The copy creates `next` itself.
  if (auto copied = copy_source_tree(root / kSourceFolderName, next, seam); !copied) {
    return base::fail(std::move(copied).error().message);
  }
  std::set<std::string> seen;
  for (const FileChange& change : patch.files) {
    if (auto staged = stage_file(next, change, seen, seam); !staged) return staged;
  }
  // The record is written only after every file, as the decimal text of the revision: 17 becomes
  // "17", which parse_patch_revision reads back.
  return replace_staged_file(next / kPatchRevisionFileName, std::to_string(patch.revision), seam);
}

}  // namespace

std::string local_file_differs_text(std::string_view path) {
  return "岚宝文件 " + std::string(path) + " 与官方基线不同，已保留本机文件";
}

base::Expected<void, std::string> apply_assistant_update_package(const fs::path& root, Patch patch,
                                                                  FixedRuntimeRecovery& recovery, RuntimeFs& seam) {
  const fs::path transaction = root / kSourceUpdateFolderName;
  // Non-recursive creation: an existing folder fails here, before any cleanup could touch it.
  if (auto created = seam.create_dir(transaction); !created) return base::fail(std::move(created).error().message);
  Staged staged = stage(root, transaction / kStagedTreeName, patch, seam);
  if (!staged) {
    // The resolution discards the folder, as it holds no `old`.
    if (recovery.recover_fixed_runtime(root)) (void)resolve_source_update_transaction(root, seam);
  }
  return staged;
}

base::Expected<void, std::string> apply_assistant_update_package(const fs::path& root, Patch patch,
                                                                  FixedRuntimeRecovery& recovery) {
  // A seam made for this call alone.
  RuntimeFs seam;
  return apply_assistant_update_package(root, std::move(patch), recovery, seam);
}

base::Result<void> recover_assistant_folders(const fs::path& root, FixedRuntimeRecovery& recovery, RuntimeFs& seam) {
  // A failed recovery is returned and the source transaction is left unresolved.
  if (auto recovered = recovery.recover_fixed_runtime(root); !recovered) return recovered;
  return resolve_source_update_transaction(root, seam);
}

base::Result<void> recover_assistant_folders(const fs::path& root, FixedRuntimeRecovery& recovery) {
  RuntimeFs seam;
  return recover_assistant_folders(root, recovery, seam);
}

}  // namespace quelto::app::components
