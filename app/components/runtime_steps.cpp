/*
 * Compares what lies on disk with the layout's file maps, and wraps the careful writes of the
 * transaction. The runtime checks gather the files of the package entries into a PackageFileSet
 * and hand it to files_match. files_match first compares the gathered paths with the map's keys,
 * and only then checks each file's size and digest.
 */
#include "app/components/runtime_steps.h"

#include <string>

#include "app/components/maintenance_guards.h"
#include "app/components/package_paths.h"
#include "app/components/source_patch_rules.h"
#include "base/sha256.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

// Every file of `gathered` is a key of `files` and the reverse, each with its size and
// digest under `root`.
RuntimeResult<bool> files_match(const fs::path& root, const PackageFileSet& gathered, const FileMap& files) {
  // Keys are compared pairwise in iteration order, so both containers must enumerate the same
  // paths in the same order; a count difference fails before any file is opened.
  if (gathered.size() != files.size()) return false;
  auto it = gathered.begin();
  for (const auto& [key, spec] : files) {
    if (*it++ != key) return false;
  }
  for (const auto& [key, spec] : files) {
    auto relative = checked_relative_path(key);
    if (!relative) return base::fail(std::move(relative).error());
    auto matches = file_matches_spec(root / *relative, spec);
    // A read error or the first mismatching file ends the check, and that result is returned as
    // is.
    if (!matches || !*matches) return matches;
  }
  return true;
}

}  // namespace

TransactionFolders transaction_folders(const fs::path& app, const RuntimePaths& runtime) {
  TransactionFolders f;
  f.app = app;
  f.assistant = runtime.assistant_dir;
  f.site_packages = runtime.site_packages;
  f.src = app / kSourceFolderName;
  f.source_update = app / kSourceUpdateFolderName;
  f.preparing = runtime.assistant_dir / kPreparingFolderName;
  f.update = runtime.assistant_dir / kUpdateFolderName;
  return f;
}

RuntimeResult<bool> sources_match_package(const fs::path& app, const CheckedPackage& package) {
  const fs::path src = app / kSourceFolderName;
  for (const auto& [key, spec] : package.layout.source) {
    auto relative = checked_relative_path(key);
    if (!relative) return base::fail(std::move(relative).error());
    // Only the size and digest of each source are checked; the third FileSpec member is left
    // empty.
    auto matches = file_matches_spec(src / *relative, model::runtime_package::FileSpec{spec.bytes, spec.sha256, {}});
    if (!matches || !*matches) return matches;
  }
  return true;
}

RuntimeResult<bool> runtime_matches_files(const fs::path& root, const FileMap& files) {
  PackageFileSet gathered;
  for (std::string_view entry : kPackageFolders) {
    if (auto collected = collect_package_files(root / entry, entry, gathered); !collected) {
      return base::fail(std::move(collected).error());
    }
  }
  return files_match(root, gathered, files);
}

RuntimeResult<bool> runtime_entry_matches_files(const fs::path& root, std::string_view entry, const FileMap& files) {
  PackageFileSet gathered;
  if (auto collected = collect_package_files(root / entry, entry, gathered); !collected) {
    return base::fail(std::move(collected).error());
  }
  // The trailing '/' keeps other entries out: for entry "edge_tts", the keys under
  // "edge_tts-7.2.8.dist-info/" are not taken.
  const std::string prefix = std::string(entry) + "/";
  FileMap of_entry;
  for (const auto& [key, spec] : files) {
    if (key.starts_with(prefix)) of_entry.emplace(key, spec);
  }
  return files_match(root, gathered, of_entry);
}

RuntimeResult<void> write_new_file_synced(RuntimeFs& fs, const fs::path& path, std::string_view bytes) {
  return fs.write_new_file(path, bytes);
}

RuntimeResult<void> create_protected_dir(RuntimeFs& fs, const fs::path& path) {
  // If the folder cannot be created, nothing is restricted and that error is returned.
  if (auto created = fs.create_dir(path); !created) return created;
  return restrict_to_owner(fs, path);
}

bool capsule_matches_digest(std::string_view capsule_text, std::string_view hex) {
  return base::sha256_hex(capsule_text) == hex;
}

}  // namespace quelto::app::components
