#pragma once
// The two kept outcomes of a fixed runtime transaction: an uncommitted transaction folder is
// rolled back (the runtime entries and the sources return to what its journal recorded, and
// the folder is parked as `.mivora-edge731-failed-<ns>`), a committed one becomes a backup
// (the first ever `.mivora-edge731-backup`, each later one, which may only have replaced the
// sources of a runtime already at the target, `.mivora-edge731-source-backup-<capsule
// digest>`). Backups are never rewritten or removed, and the whole chain is verified before
// it is relied on. Every call runs under the maintenance lock of the assistant folder, held
// by its caller; every change goes through the seam.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/components/runtime_environment.h"
#include "app/components/runtime_error.h"
#include "app/components/runtime_fs.h"
#include "app/components/runtime_package.h"
#include "quelto-model/runtime_package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kRollbackBackupMismatchText = "回退备份不匹配，已停止";
inline constexpr std::string_view kRuntimeChangedConcurrentlyText = "运行文件并发变化，未覆盖";
inline constexpr std::string_view kNewEntryMismatchText = "新目录不匹配，未移走";
inline constexpr std::string_view kRollbackIncompleteText = "运行包回退尚未完整，禁止启动";
inline constexpr std::string_view kSourcesChangedWhilePreparingText = "准备期间源码已改变，原文件保留";
inline constexpr std::string_view kSourceRollbackBackupChangedText = "源码回退备份已改变，禁止覆盖";
inline constexpr std::string_view kSourcesToRestoreChangedText = "待恢复源码被并发改变，禁止覆盖";
inline constexpr std::string_view kClockInvalidText = "系统时钟无效";
inline constexpr std::string_view kBackupRecordInvalidText = "既有备份记录无效，原文件保留";
inline constexpr std::string_view kBackupSignatureMismatchText = "既有备份签名记录不符";
inline constexpr std::string_view kBackupOldRuntimeChangedText = "既有原运行包备份已改变";
inline constexpr std::string_view kBackupOldSourcesChangedText = "既有原源码备份已改变";
inline constexpr std::string_view kBackupNameInvalidText = "组件备份名无效";
inline constexpr std::string_view kSuccessorBackupMissingText = "后继备份缺失";
inline constexpr std::string_view kSuccessorBackupUnknownText = "后继备份归属或顺序未知，原记录保留";
inline constexpr std::string_view kSuccessorMustOnlyReplaceSourcesText = "后继事务必须仅更新已知目标运行包上的源码";

// What a verified backup holds: its capsule (as loaded from its capsule.json) and journal.
struct BackupRecord {
  model::runtime_package::Capsule capsule;
  model::runtime_package::Journal journal;
  std::string capsule_text;  // capsule.json as read, whose digest names a successor
};

// The current wall time as nanoseconds since the Unix epoch, the number that makes parked
// folder names unique; "系统时钟无效" when the clock stands before the epoch.
RuntimeResult<std::uint64_t> epoch_nanoseconds(const base::Clock& clock);

// Verifies the backup folder `backup`: no record when nothing is there; otherwise its
// records (each a file within its limit), the package they form, its journal, the capsule
// digest and the marker "ok", the runtime entries it keeps (unless the runtime was already
// the target) and the sources it keeps (when it replaced them). Each failing check refuses
// with its message.
RuntimeResult<std::optional<BackupRecord>> verify_runtime_backup(const RuntimeEnvironment& env,
                                                                 const std::filesystem::path& backup);

// The verified backup of the highest source revision in the assistant folder, or none. Every
// backup found is verified, successors are only accepted in a chain above the base (named by
// their capsule digest, revisions strictly rising, each a permitted successor of the one
// before); any failure refuses.
RuntimeResult<std::optional<BackupRecord>> find_latest_runtime_backup(const RuntimeEnvironment& env,
                                                                      const std::filesystem::path& assistant_dir);

// Where a committed transaction folder goes: the base backup when there is none yet,
// otherwise a successor backup named by `capsule_bytes`, which is only allowed for a
// transaction that replaced the sources of a runtime already at the target.
RuntimeResult<std::filesystem::path> choose_backup_destination(const RuntimeEnvironment& env,
                                                               const std::filesystem::path& assistant_dir,
                                                               std::string_view capsule_bytes,
                                                               const CheckedPackage& package, bool source_pending,
                                                               model::runtime_package::JournalInitial initial);

// Undoes the uncommitted transaction folder U of `assistant_dir`: each runtime entry moved
// to U\old goes back (a new one in its place first goes to U\failed, after it was checked
// against the target files), the runtime must then be exactly its state before, the sources
// are restored through the source transaction's resolution (after their digests were
// checked), and U is parked as `.mivora-edge731-failed-<ns>`. Resumes where an interrupted
// rollback stopped.
RuntimeResult<void> roll_back_runtime_transaction(const RuntimeEnvironment& env, const std::filesystem::path& app,
                                                  const std::filesystem::path& assistant_dir,
                                                  const std::filesystem::path& site_packages,
                                                  const CheckedPackage& package,
                                                  const model::runtime_package::Journal& journal);

}  // namespace quelto::app::components
