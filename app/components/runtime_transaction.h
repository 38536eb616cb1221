#pragma once
// The fixed runtime transaction: brings the assistant's edge-tts package from 7.2.8 (or a
// known half-updated state) to 7.3.1 and its start sources to the carried revision, as one
// change that either completes or leaves the installed files as they were. Everything is
// staged in `.mivora-edge731-preparing` with its records first; the staging folder becomes
// the durable `.mivora-edge731-update` before anything installed moves, and the marker
// `committed` is the commit point, after which the recovery (runtime_journal.h) owns it.
// When something does not match what is expected the run refuses and keeps the files
// ("原文件保留"); it never overwrites and never deletes a file it did not create.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/components/installed_runtime.h"
#include "app/components/runtime_environment.h"
#include "app/components/runtime_error.h"
#include "app/components/runtime_package.h"
#include "app/components/runtime_steps.h"

namespace quelto::app::components {

inline constexpr std::string_view kSourcesNewerText = "当前源码版本较新，原文件保留";
inline constexpr std::string_view kBackupWithNonTargetText = "已有固定备份时不改写非目标运行包";
inline constexpr std::string_view kStagingSizeText = "暂存大小超限";
inline constexpr std::string_view kNoSpaceText = "运行包更新空间不足，原文件保留";
inline constexpr std::string_view kReusedFileMissingText = "固定复用文件缺失";
inline constexpr std::string_view kReusedFileChangedText = "复用文件已变化";
inline constexpr std::string_view kStagingParentMissingText = "暂存父目录缺失";
inline constexpr std::string_view kStagedRuntimeIncompleteText = "暂存运行包不完整";
inline constexpr std::string_view kChangedWhileStagingText = "源码或运行包在暂存期间改变，原文件保留";
inline constexpr std::string_view kSourcesChangedBeforeSwitchText = "源码在提交前被并发改变，原文件保留";
inline constexpr std::string_view kFinalCheckFailedText = "提交前源码或运行包不一致";

// Free space the transaction needs besides twice the size of the sources.
inline constexpr std::uint64_t kSpareStagingBytes = 33554432;
// The largest source tree size the space check accepts.
inline constexpr std::uint64_t kMaxStagingBytes = 0x7FFF'FFFF'FEFF'FFFFull;

// Brings the installed runtime and sources of the application folder `app` to the carried
// package, under the maintenance lock of the assistant folder. Success without a change (and
// without creating any folder) when they already are there. Blocking, on the caller's thread.
RuntimeResult<void> apply_fixed_runtime(const RuntimeEnvironment& env, const std::filesystem::path& app);
// With the process's environment (the real file system, world, clock and carried package).
RuntimeResult<void> apply_fixed_runtime(const std::filesystem::path& app);

// What the apply decided and hands to the transaction step.
struct RuntimeTransactionPlan {
  TransactionFolders folders;
  bool replace_sources = false;
  model::runtime_package::JournalInitial initial = model::runtime_package::JournalInitial::old;
  std::string_view capsule_text;
  std::string source_before;
  const CheckedPackage* package = nullptr;
};

// The staging, switch and commit steps (called by apply_fixed_runtime once the staging folder
// exists): records, the staged runtime entries (and sources), the checks that nothing changed
// meanwhile, the move that makes the transaction durable, the switch, the final check, the
// commit marker, and the finalisation into a backup.
RuntimeResult<void> run_runtime_transaction(const RuntimeEnvironment& env, const RuntimeTransactionPlan& plan);

// What runs before each start of the assistant: the recovery pass, then the source
// transaction's resolution (only once the recovery succeeded, so it never discards the old
// sources of a committed transaction that is not finalised yet), then the apply. The first
// error stops it.
RuntimeResult<void> prepare_fixed_runtime(const RuntimeEnvironment& env, const std::filesystem::path& app);
// With the process's environment.
RuntimeResult<void> prepare_fixed_runtime(const std::filesystem::path& app);

}  // namespace quelto::app::components
