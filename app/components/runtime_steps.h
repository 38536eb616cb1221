#pragma once
// Shared steps of the fixed runtime transaction, its recovery and its rollback: the folder
// names, the comparisons of what is on disk with the layout's file maps, and the careful
// writes of the transaction's own files and folders (through the seam, runtime_fs.h).
//
//   A    the assistant folder: every transaction folder is a direct child
//   SP   A/runtime/Lib/site-packages: only the four runtime entries are moved or written
//   app  the folder passed in; app/src holds the start sources
//   S    app/.mivora-src-update: the assistant source transaction
//   P    A/.mivora-edge731-preparing: staging (capsule.json, layout.json, state.json, old, next)
//   U    A/.mivora-edge731-update: P once moved; later also committed, failed, source-before

#include <filesystem>
#include <string_view>

#include "app/components/installed_runtime.h"
#include "app/components/runtime_error.h"
#include "app/components/runtime_fs.h"
#include "app/components/runtime_package.h"

namespace quelto::app::components {

inline constexpr std::string_view kPreparingFolderName = ".mivora-edge731-preparing";
inline constexpr std::string_view kUpdateFolderName = ".mivora-edge731-update";
inline constexpr std::string_view kBackupFolderName = ".mivora-edge731-backup";
inline constexpr std::string_view kUnfinishedFolderPrefix = ".mivora-edge731-unfinished-";
inline constexpr std::string_view kFailedFolderPrefix = ".mivora-edge731-failed-";
// Entries of P and U.
inline constexpr std::string_view kCapsuleFileName = "capsule.json";
inline constexpr std::string_view kLayoutFileName = "layout.json";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kOldEntriesName = "old";
inline constexpr std::string_view kNextEntriesName = "next";
inline constexpr std::string_view kCommittedName = "committed";
inline constexpr std::string_view kFailedName = "failed";
inline constexpr std::string_view kSourceBeforeName = "source-before";

// The paths the symbols stand for.
struct TransactionFolders {
  std::filesystem::path app;
  std::filesystem::path assistant;      // A
  std::filesystem::path site_packages;  // SP
  std::filesystem::path src;            // app/src
  std::filesystem::path source_update;  // S
  std::filesystem::path preparing;      // P
  std::filesystem::path update;         // U
};
TransactionFolders transaction_folders(const std::filesystem::path& app, const RuntimePaths& runtime);

// Every `source` file of the layout, in path order, is at app/src with its size and digest
// (other files of app/src are not looked at).
RuntimeResult<bool> sources_match_package(const std::filesystem::path& app, const CheckedPackage& package);

// The files under the four runtime entries of `root` (bytecode caches of the interpreter
// left out) are exactly the map's keys, each with its size and digest. A missing entry
// contributes nothing.
RuntimeResult<bool> runtime_matches_files(const std::filesystem::path& root, const FileMap& files);

// The same for one entry: its files are exactly the map's keys that begin with entry + "/".
RuntimeResult<bool> runtime_entry_matches_files(const std::filesystem::path& root, std::string_view entry,
                                                const FileMap& files);

// RuntimeFs::write_new_file: create-new (an existing entry fails, untouched), all bytes,
// the file and its folder flushed.
RuntimeResult<void> write_new_file_synced(RuntimeFs& fs, const std::filesystem::path& path, std::string_view bytes);

// Creates exactly one folder level (it must not exist, its parent must), then
// restrict_to_owner on it.
RuntimeResult<void> create_protected_dir(RuntimeFs& fs, const std::filesystem::path& path);

// sha256_hex of the capsule text equals `hex` byte for byte (upper case never does).
bool capsule_matches_digest(std::string_view capsule_text, std::string_view hex);

}  // namespace quelto::app::components
