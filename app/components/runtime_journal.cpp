/*
 * Recovers the fixed runtime transaction after an interruption. When neither the update folder nor
 * the preparing folder exists, recover_fixed_runtime returns before loading or locking anything.
 * Otherwise it takes the maintenance lock and checks that the runtime is idle.
 * resolve_runtime_transaction then reads and checks the update folder's records: it rolls back an
 * uncommitted transaction, or it confirms a committed one, takes in its replaced sources and moves
 * it to its backup place. park_unfinished_staging then moves a leftover preparing folder aside
 * under a name carrying the time.
 */
#include "app/components/runtime_journal.h"

#include "app/components/installed_runtime.h"
#include "app/components/maintenance_guards.h"
#include "app/components/package_paths.h"
#include "app/components/runtime_backups.h"
#include "app/components/runtime_package.h"
#include "app/components/runtime_records.h"
#include "app/components/runtime_steps.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_update_transaction.h"
#include "base/sha256.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;

namespace {

// The temporary name of the commit marker until it is complete and synced.
constexpr std::string_view kCommitMarkerTemporaryName = "committed.partial";

// What a committed transaction put in place must still be there, exactly.
RuntimeResult<void> require_committed_state(const fs::path& app, const fs::path& site_packages,
                                            const CheckedPackage& package, const rp::Journal& journal) {
  auto state = classify_installed_runtime(site_packages, package.layout);
  if (!state) return base::fail(std::move(state).error());
  // All three checks share one message: the runtime must classify as the target, the sources must
  // match the package, and the digest of the source folder must equal the journal's source_after.
  if (*state != rp::JournalInitial::target) return fail_invalid_data(kCommittedFilesChangedText);
  auto sources = sources_match_package(app, package);
  if (!sources) return base::fail(std::move(sources).error());
  if (!*sources) return fail_invalid_data(kCommittedFilesChangedText);
  auto digest = source_tree_digest(app / kSourceFolderName);
  if (!digest) return base::fail(std::move(digest).error());
  if (*digest != journal.source_after) return fail_invalid_data(kCommittedFilesChangedText);
  return {};
}

// Takes the replaced sources into U\source-before (finalisation step): the source transaction
// is marked committed first, so that whatever happens next its resolution keeps the new
// sources; its `old` is then moved into U, and only then may the resolution remove S.
RuntimeResult<void> keep_replaced_sources(const RuntimeEnvironment& env, const fs::path& app, const fs::path& update,
                                          const rp::Journal& journal) {
  const fs::path transaction = app / kSourceUpdateFolderName;
  const fs::path kept = update / kSourceBeforeName;
  auto open = probe_path(transaction);
  if (!open) return base::fail(std::move(open).error());
  // When the source transaction folder is already gone, only the kept copy is checked below, so a
  // rerun after its resolution goes straight to the digest check.
  if (*open) {
    if (auto marked = mark_source_update_committed(env, app); !marked) return marked;
    auto old = probe_path(transaction / kPreviousTreeName);
    if (!old) return base::fail(std::move(old).error());
    // `old` may already be gone if an earlier run moved it before stopping; then the move is
    // skipped and the presence of source-before decides.
    if (*old) {
      if (auto moved = move_without_overwrite(env.fs, transaction / kPreviousTreeName, kept); !moved) return moved;
    }
    auto taken = probe_path(kept);
    if (!taken) return base::fail(std::move(taken).error());
    if (!*taken) return fail_invalid_data(kSourceBackupMissingText);
    if (auto resolved = resolve_source_update_transaction(app, env.fs); !resolved) return resolved;
  }
  auto taken = probe_path(kept);
  if (!taken) return base::fail(std::move(taken).error());
  // Checked again after the resolution, with its own message: by now the source transaction is
  // closed and nothing can supply the copy.
  if (!*taken) return fail_invalid_data(kSourceBackupMismatchText);
  auto digest = source_tree_digest(kept);
  if (!digest) return base::fail(std::move(digest).error());
  // The kept tree must be exactly the sources the journal recorded as before the transaction.
  if (*digest != journal.source_before) return fail_invalid_data(kSourceBackupMismatchText);
  return {};
}

}  // namespace

RuntimeResult<void> write_commit_marker(RuntimeFs& fs, const fs::path& update_dir) {
  const fs::path temporary = update_dir / kCommitMarkerTemporaryName;
  // Until the rename, only committed.partial exists, and resolve_runtime_transaction tests only
  // for kCommittedName, so a torn marker leaves the transaction uncommitted and it is rolled back.
  if (auto written = write_new_file_synced(fs, temporary, kCommittedMarkerText); !written) return written;
  // The rename flushes the folder, which makes the marker durable under its final name.
  return move_without_overwrite(fs, temporary, update_dir / kCommittedName);
}

RuntimeResult<void> mark_source_update_committed(const RuntimeEnvironment& env, const fs::path& app) {
  const fs::path marker = app / kSourceUpdateFolderName / kCommittedMarkerName;
  auto present = probe_path(marker);
  if (!present) return base::fail(std::move(present).error());
  // An existing marker means an earlier run already marked it, so a rerun writes nothing.
  if (*present) return {};
  return write_new_file_synced(env.fs, marker, kCommittedMarkerText);
}

RuntimeResult<void> resolve_runtime_transaction(const RuntimeEnvironment& env, const fs::path& app,
                                                const fs::path& assistant_dir, const fs::path& site_packages) {
  const fs::path update = assistant_dir / kUpdateFolderName;
  auto present = probe_path(update);
  if (!present) return base::fail(std::move(present).error());
  if (!*present) return {};
  if (auto plain = require_plain_directories(update); !plain) return plain;

  // read_record_files returns the records in this order, and the three indexes below rely on it;
  // each record has its own size limit.
  const RecordLimit limits[] = {{kCapsuleFileName, kCapsuleRecordLimit},
                                 {kStateFileName, kStateRecordLimit},
                                 {kLayoutFileName, kLayoutRecordLimit}};
  auto records = read_record_files(update, limits, kRecoveryRecordSizeInvalidText);
  if (!records) return base::fail(std::move(records).error());
  const std::string& capsule_text = (*records)[0];
  const std::string& state_text = (*records)[1];
  const std::string& layout_text = (*records)[2];

  auto package = load_fixed_runtime_package(env.binding, capsule_text, layout_text, false);
  if (!package) return base::fail(std::move(package).error());
  auto journal = decode_journal(state_text);
  if (!journal) return fail_invalid_data(kJournalInvalidText);
  // The journal is tied to its capsule: the hex SHA-256 of the capsule text must equal the one the
  // journal holds, or recovery refuses.
  if (base::sha256_hex(capsule_text) != journal->capsule_sha256) return fail_invalid_data(kRecoverySignatureMismatchText);

  auto committed = probe_path(update / kCommittedName);
  if (!committed) return base::fail(std::move(committed).error());
  // With no commit marker, the transaction never finished, so every change it made is undone.
  if (!*committed) return roll_back_runtime_transaction(env, app, assistant_dir, site_packages, *package, *journal);

  if (auto same = require_committed_state(app, site_packages, *package, *journal); !same) return same;
  // The replaced sources are taken into U only when the journal marks sources as pending.
  if (journal->source_pending) {
    if (auto kept = keep_replaced_sources(env, app, update, *journal); !kept) return kept;
  }
  // The move is the last step, after every check and the protection, so U keeps its name until all
  // it holds has been checked; the capsule text decides between the base backup and a successor.
  if (auto protect = protect_tree(env.fs, update); !protect) return protect;
  auto destination = choose_backup_destination(env, assistant_dir, capsule_text, *package, journal->source_pending,
                                               journal->initial);
  if (!destination) return base::fail(std::move(destination).error());
  return move_without_overwrite(env.fs, update, *destination);
}

RuntimeResult<void> park_unfinished_staging(const RuntimeEnvironment& env, const fs::path& app,
                                            const fs::path& assistant_dir) {
  const fs::path preparing = assistant_dir / kPreparingFolderName;
  auto present = probe_path(preparing);
  if (!present) return base::fail(std::move(present).error());
  if (!*present) return {};
  if (auto plain = require_plain_directories(preparing); !plain) return plain;

  auto switched = probe_path(app / kSourceUpdateFolderName / kPreviousTreeName);
  if (!switched) return base::fail(std::move(switched).error());
  // A source transaction that already switched trees conflicts with the staging, so parking stops
  // before anything moves.
  if (*switched) return fail_invalid_data(kStagingConflictsWithSourcesText);

  const fs::path old = preparing / kOldEntriesName;
  auto has_old = probe_path(old);
  if (!has_old) return base::fail(std::move(has_old).error());
  if (*has_old) {
    std::error_code ec;
    // An iterator equal to the end iterator means the folder has no entries; a non-empty
    // old-entries folder is refused rather than parked.
    const bool empty = fs::directory_iterator(old, ec) == fs::directory_iterator();
    if (ec) return base::fail(runtime_os_error(ec.value()));
    if (!empty) return fail_invalid_data(kStagingHoldsOldFilesText);
  }

  if (auto resolved = resolve_source_update_transaction(app, env.fs); !resolved) return resolved;
  // The name carries the current nanoseconds since the epoch, e.g. kUnfinishedFolderPrefix
  // followed by 1700000000000000000; a clock before the epoch refuses and nothing moves.
  auto now = epoch_nanoseconds(env.clock);
  if (!now) return base::fail(std::move(now).error());
  return move_without_overwrite(env.fs, preparing,
                                assistant_dir / (std::string(kUnfinishedFolderPrefix) + std::to_string(*now)));
}

RuntimeResult<void> recover_fixed_runtime(const RuntimeEnvironment& env, const fs::path& app) {
  // A path such as "/" (no relative part) or "x" (no parent) has no assistant folder to recover
  // in.
  if (!app.has_relative_path() || !app.has_parent_path()) return fail_invalid_data(kComponentFolderMissingText);
  const fs::path assistant_dir = app.parent_path();
  auto open = probe_path(assistant_dir / kUpdateFolderName);
  if (!open) return base::fail(std::move(open).error());
  // Both folders are probed before anything is loaded or locked, so when no work was interrupted
  // the call returns without taking the lock.
  if (!*open) {
    auto staging = probe_path(assistant_dir / kPreparingFolderName);
    if (!staging) return base::fail(std::move(staging).error());
    if (!*staging) return {};
  }

  auto carried = load_carried_package(env);
  if (!carried) return base::fail(std::move(carried).error());
  auto paths = locate_fixed_runtime(app, carried->package.layout, env.paths);
  if (!paths) return base::fail(std::move(paths).error());
  // The lock is taken before the idle check and before both resolution steps.
  auto lock = lock_component_maintenance(paths->assistant_dir);
  if (!lock) return base::fail(std::move(lock).error());
  if (auto idle = ensure_runtime_not_in_use(paths->assistant_dir / "runtime", env.world); !idle) return idle;
  if (auto resolved = resolve_runtime_transaction(env, app, paths->assistant_dir, paths->site_packages); !resolved) {
    return resolved;
  }
  // This runs only after the update folder was resolved without error, so no runtime transaction
  // folder is left open when staging is parked.
  return park_unfinished_staging(env, app, paths->assistant_dir);
}

// The member form recovers with the environment the object holds.
base::Result<void> RuntimeRecovery::recover_fixed_runtime(const fs::path& root) {
  return components::recover_fixed_runtime(env_, root);
}

}  // namespace quelto::app::components
