#pragma once
// The recovery side of the fixed runtime transaction. The transaction leaves its records
// (capsule.json, layout.json, state.json) in its folder before it touches anything
// installed; these steps read them back and bring whatever a stopped run left to a final
// state: a committed transaction folder is checked once more and kept as a backup, an
// uncommitted one is rolled back, and a staging folder that never became durable is parked.
// A record that is missing, oversized, undecodable or out of step with capsule.json refuses
// instead of being guessed at, and until the cause is removed every start fails the same way.

#include <filesystem>
#include <string_view>

#include "app/components/fixed_runtime_recovery.h"
#include "app/components/runtime_environment.h"
#include "app/components/runtime_error.h"

namespace quelto::app::components {

inline constexpr std::string_view kRecoveryRecordSizeInvalidText = "恢复记录大小或类型无效";
inline constexpr std::string_view kRecoverySignatureMismatchText = "恢复签名记录不符";
inline constexpr std::string_view kCommittedFilesChangedText = "已提交文件改变，禁止自动覆盖";
inline constexpr std::string_view kSourceBackupMissingText = "原源码备份缺失，禁止清理恢复记录";
inline constexpr std::string_view kSourceBackupMismatchText = "原源码备份不符，禁止覆盖";
inline constexpr std::string_view kStagingConflictsWithSourcesText = "暂存与源码提交状态冲突，禁止启动";
inline constexpr std::string_view kStagingHoldsOldFilesText = "暂存含意外原文件备份，禁止启动";

// The recovery pass, run before each start of the assistant: success at once (nothing loaded,
// no lock taken) when neither the transaction folder nor the staging folder exists;
// otherwise, under the maintenance lock and once no process runs the runtime, settles the
// transaction folder, then parks the staging folder.
RuntimeResult<void> recover_fixed_runtime(const RuntimeEnvironment& env, const std::filesystem::path& app);

// Settles the durable transaction folder U (the caller holds the lock): rolls an uncommitted
// one back; finalises a committed one once the runtime and the sources are still exactly what
// it committed, taking the replaced sources into U\source-before and moving U to its backup
// name.
RuntimeResult<void> resolve_runtime_transaction(const RuntimeEnvironment& env, const std::filesystem::path& app,
                                                const std::filesystem::path& assistant_dir,
                                                const std::filesystem::path& site_packages);

// Moves a staging folder that never became durable to `.mivora-edge731-unfinished-<ns>`
// (the caller holds the lock), after the source transaction it may have staged was
// discarded. Refuses a staging folder beside switched sources or with runtime entries in its
// `old`: neither can come from a stopped run, so neither is guessed at.
RuntimeResult<void> park_unfinished_staging(const RuntimeEnvironment& env, const std::filesystem::path& app,
                                            const std::filesystem::path& assistant_dir);

// Marks the source transaction of `app` committed ("ok" in S\committed) unless it already is,
// so that its resolution discards S\old instead of restoring it.
RuntimeResult<void> mark_source_update_committed(const RuntimeEnvironment& env, const std::filesystem::path& app);

// Writes the commit marker `committed` ("ok") of a transaction folder (U, or the assistant
// source transaction's S) atomically: to a temporary name with create-new, synced, renamed
// into place without overwrite, then the folder synced, so a stop in mid-write never leaves a
// torn marker that would count as a commit or later fail the backup's check.
RuntimeResult<void> write_commit_marker(RuntimeFs& fs, const std::filesystem::path& update_dir);

// The recovery as the source transactions call it (fixed_runtime_recovery.h), over `env`.
class RuntimeRecovery final : public FixedRuntimeRecovery {
 public:
  explicit RuntimeRecovery(const RuntimeEnvironment& env) : env_(env) {}
  base::Result<void> recover_fixed_runtime(const std::filesystem::path& root) override;

 private:
  const RuntimeEnvironment& env_;
};

}  // namespace quelto::app::components
