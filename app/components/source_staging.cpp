#include "app/components/source_staging.h"

#include <fcntl.h>
#include <sys/stat.h>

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
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/paths.h"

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
  auto current = base::read_regular_file_at(AT_FDCWD, target.string());
  if (!current) {
    const std::uint32_t code = current.error().code;
    if (code != base::kErrorFileNotFound && code != base::kErrorPathNotFound) {
      return base::fail(base::os_error_message(current.error()));
    }
    return std::optional<bool>(std::ranges::any_of(change.before, [](const auto& b) { return !b.has_value(); }));
  }
  const std::string digest = base::sha256_hex(current->bytes);
  if (digest == change.sha256) return std::optional<bool>();
  const bool listed = std::ranges::any_of(change.before, [&](const auto& b) { return b && *b == digest; });
  return std::optional<bool>(listed);
}

Staged stage_file(const fs::path& next, const FileChange& change, std::set<std::string>& seen) {
  if (!validate_patch_path(change.path)) return fail_text(kPatchHasInvalidPathText);
  if (!seen.insert(base::ascii_to_lower(change.path)).second) return fail_text(kPatchHasDuplicateFileText);
  const fs::path target = next / fs::path(change.path);

  std::optional<std::string> content = base::decode_base64_strict(change.data);
  if (!content) return fail_text(kPatchFileFormatInvalidText);
  if (content->empty() || base::sha256_hex(*content) != change.sha256) return fail_text(kPatchFileDigestMismatchText);

  auto allowed = local_state_allows(target, change);
  if (!allowed) return base::fail(std::move(allowed).error());
  if (!allowed->has_value()) return {};  // already current: not written
  if (!**allowed) return base::fail(local_file_differs_text(change.path));

  if (auto made = base::create_private_directories(target.parent_path()); !made) {
    return base::fail(base::os_error_message(made.error()));
  }
  if (auto written = base::write_file_atomic(target, *content); !written) return base::fail(written.error().message);
  return {};
}

Staged stage(const fs::path& root, const fs::path& next, const Patch& patch) {
  if (auto copied = copy_source_tree(root / kSourceFolderName, next); !copied) {
    return base::fail(std::move(copied).error().message);
  }
  std::set<std::string> seen;
  for (const FileChange& change : patch.files) {
    if (auto staged = stage_file(next, change, seen); !staged) return staged;
  }
  if (auto written = base::write_file_atomic(next / kPatchRevisionFileName, std::to_string(patch.revision));
      !written) {
    return base::fail(written.error().message);
  }
  return {};
}

}  // namespace

std::string local_file_differs_text(std::string_view path) {
  return "岚宝文件 " + std::string(path) + " 与官方基线不同，已保留本机文件";
}

base::Expected<void, std::string> apply_assistant_update_package(const fs::path& root, Patch patch,
                                                                  FixedRuntimeRecovery& recovery) {
  const fs::path transaction = root / kSourceUpdateFolderName;
  if (::mkdir(transaction.c_str(), 0700) != 0) return base::fail(source_os_error(errno).message);
  Staged staged = stage(root, transaction / kStagedTreeName, patch);
  if (!staged) {
    // The resolution discards the folder, as it holds no `old`.
    if (recovery.recover_fixed_runtime(root)) (void)resolve_source_update_transaction(root);
  }
  return staged;
}

base::Result<void> recover_assistant_folders(const fs::path& root, FixedRuntimeRecovery& recovery) {
  if (auto recovered = recovery.recover_fixed_runtime(root); !recovered) return recovered;
  return resolve_source_update_transaction(root);
}

}  // namespace quelto::app::components
