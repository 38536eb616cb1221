/*
 * Checks and finds the backups a runtime transaction leaves next to the assistant, picks where the
 * next one goes, and rolls a failed transaction back. A backup is accepted only after its four
 * record files load, its journal names the digest of its capsule text and, where the journal says
 * so, its saved runtime entries and sources still match. find_latest_runtime_backup orders the
 * base backup and every source backup by revision, checks each step of that chain and returns the
 * newest; choose_backup_destination builds on it. Rollback restores site-packages entries and
 * sources, then renames the update folder aside.
 */
#include "app/components/runtime_backups.h"

#include <map>

#include "app/components/installed_runtime.h"
#include "app/components/package_paths.h"
#include "app/components/runtime_records.h"
#include "app/components/runtime_steps.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_update_transaction.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;

namespace {

// FileMap is ordered by key, so the first key not below "edge_tts/" is the only candidate:
// "edge_tts/a.py" lists edge_tts, while "edge_tts2/a.py" does not, since it lacks the slash.
bool entry_listed(const FileMap& files, std::string_view entry) {
  const std::string prefix = std::string(entry) + "/";
  auto it = files.lower_bound(prefix);
  return it != files.end() && it->first.starts_with(prefix);
}

// A check that answered false becomes the refusal `text`.
RuntimeResult<void> require_match(const RuntimeResult<bool>& matched, std::string_view text) {
  if (!matched) return base::fail(matched.error());
  if (!*matched) return fail_invalid_data(text);
  return {};
}

RuntimeResult<void> require_digest(const fs::path& tree, const std::string& expected, std::string_view text) {
  auto digest = source_tree_digest(tree);
  if (!digest) return base::fail(std::move(digest).error());
  if (*digest != expected) return fail_invalid_data(text);
  return {};
}

}  // namespace

RuntimeResult<std::uint64_t> epoch_nanoseconds(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch().count();
  // A wall clock before the epoch has no unsigned count and is refused rather than wrapped.
  if (since < 0) return fail_invalid_data(kClockInvalidText);
  return static_cast<std::uint64_t>(since);
}

RuntimeResult<std::optional<BackupRecord>> verify_runtime_backup(const RuntimeEnvironment& env,
                                                                 const fs::path& backup) {
  auto present = probe_path(backup);
  if (!present) return base::fail(std::move(present).error());
  // A missing backup is an empty result, not an error; callers decide whether absence is allowed.
  if (!*present) return std::optional<BackupRecord>();
  if (auto plain = require_plain_directories(backup); !plain) return base::fail(std::move(plain).error());

  const RecordLimit limits[] = {{kCapsuleFileName, kCapsuleRecordLimit},
                                 {kLayoutFileName, kLayoutRecordLimit},
                                 {kStateFileName, kStateRecordLimit},
                                 {kCommittedName, kBackupMarkerLimit}};
  // The four texts come back in the order of `limits`, which the indexes below rely on.
  auto records = read_record_files(backup, limits, kBackupRecordInvalidText);
  if (!records) return base::fail(std::move(records).error());
  const std::string& capsule_text = (*records)[0];
  const std::string& layout_text = (*records)[1];
  const std::string& state_text = (*records)[2];
  const std::string& committed = (*records)[3];

  auto package = load_fixed_runtime_package(env.binding, capsule_text, layout_text, false);
  if (!package) return base::fail(std::move(package).error());
  auto journal = decode_journal(state_text);
  if (!journal) return fail_invalid_data(kBackupJournalInvalidText);
  // Ties the journal to this exact capsule text and requires the exact commit marker text; either
  // mismatch is refused.
  if (base::sha256_hex(capsule_text) != journal->capsule_sha256 || committed != kCommittedMarkerText) {
    return fail_invalid_data(kBackupSignatureMismatchText);
  }
  // Only when the journal's initial state is not target are the saved old entries compared with
  // the files that state expects.
  if (journal->initial != rp::JournalInitial::target) {
    auto kept = runtime_matches_files(backup / kOldEntriesName, expected_runtime_files(package->layout, journal->initial));
    if (auto ok = require_match(kept, kBackupOldRuntimeChangedText); !ok) return base::fail(std::move(ok).error());
  }
  if (journal->source_pending) {
    if (auto ok = require_digest(backup / kSourceBeforeName, journal->source_before, kBackupOldSourcesChangedText);
        !ok) {
      return base::fail(std::move(ok).error());
    }
  }
  return std::optional<BackupRecord>(BackupRecord{std::move(package->capsule), std::move(*journal), capsule_text});
}

RuntimeResult<std::optional<BackupRecord>> find_latest_runtime_backup(const RuntimeEnvironment& env,
                                                                      const fs::path& assistant_dir) {
  std::map<std::uint64_t, BackupRecord> chain;
  // The base backup, if present, fixes the lowest revision; without it no other backup folder can
  // be accepted.
  auto base_backup = verify_runtime_backup(env, assistant_dir / kBackupFolderName);
  if (!base_backup) return base::fail(std::move(base_backup).error());
  std::optional<std::uint64_t> base_revision;
  if (*base_backup) {
    auto revision = source_revision((*base_backup)->capsule, env.binding.public_key);
    if (!revision) return base::fail(std::move(revision).error());
    base_revision = *revision;
    chain.emplace(*revision, std::move(**base_backup));
  }

  std::error_code ec;
  fs::directory_iterator it(assistant_dir, ec);
  if (ec) return base::fail(runtime_os_error(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Every entry is name-checked, even ones skipped below, so one bad name fails the whole
    // search.
    if (name.empty() || !base::is_valid_utf8(name)) return fail_invalid_data(kBackupNameInvalidText);
    if (name.size() < kSourceBackupPrefix.size() || !name.starts_with(kSourceBackupPrefix)) continue;
    // The optional hook sees each candidate before it is verified.
    if (env.successor_listed) env.successor_listed(it->path());
    auto successor = verify_runtime_backup(env, it->path());
    if (!successor) return base::fail(std::move(successor).error());
    // The folder was listed but probe_path no longer finds it, which is an error here.
    if (!*successor) return fail_invalid_data(kSuccessorBackupMissingText);
    auto revision = source_revision((*successor)->capsule, env.binding.public_key);
    if (!revision) return base::fail(std::move(revision).error());
    // The name must carry the digest of the folder's own capsule.json as written.
    const bool owned = base_revision && *revision > *base_revision &&
                       it->path() == source_backup_path(assistant_dir, (*successor)->capsule_text) && !chain.contains(*revision);
    // A successor is kept only if a base exists, its revision is above the base's, its folder name
    // is the one source_backup_path derives from its capsule text, and no other folder had that
    // revision; e.g. base 3 with folders for 5 and 7 passes, a second folder for 5 fails.
    if (!owned) return fail_invalid_data(kSuccessorBackupUnknownText);
    chain.emplace(*revision, std::move(**successor));
  }
  // An error met while advancing is left in ec and reported here.
  if (ec) return base::fail(runtime_os_error(ec.value()));

  const BackupRecord* earlier = nullptr;
  // The map is ordered by revision, so each record is checked as successor of the one before: 3→5,
  // then 5→7, returning the record of 7.
  for (const auto& [revision, record] : chain) {
    if (earlier != nullptr) {
      if (auto ok = check_successor_revision(earlier->capsule, record.capsule, env.binding.public_key); !ok) return base::fail(ok.error());
    }
    earlier = &record;
  }
  if (chain.empty()) return std::optional<BackupRecord>();
  return std::optional<BackupRecord>(std::move(chain.rbegin()->second));
}

RuntimeResult<fs::path> choose_backup_destination(const RuntimeEnvironment& env, const fs::path& assistant_dir,
                                                  std::string_view capsule_bytes, const CheckedPackage& package,
                                                  bool source_pending, rp::JournalInitial initial) {
  // Only that the revision can be read matters here; its value is discarded.
  if (auto revision = source_revision(package.capsule, env.binding.public_key); !revision) return base::fail(std::move(revision).error());
  auto newest = find_latest_runtime_backup(env, assistant_dir);
  if (!newest) return base::fail(std::move(newest).error());
  // No backup yet: the first one goes into the base backup folder.
  if (!*newest) return assistant_dir / kBackupFolderName;
  if (auto ok = check_successor_revision((*newest)->capsule, package.capsule, env.binding.public_key); !ok) return base::fail(ok.error());
  // After the newest backup, only a transaction with sources pending and the runtime initially at
  // target gets a new folder, named from its capsule bytes; anything else is refused.
  if (source_pending && initial == rp::JournalInitial::target) return source_backup_path(assistant_dir, capsule_bytes);
  return fail_invalid_data(kSuccessorMustOnlyReplaceSourcesText);
}

RuntimeResult<void> roll_back_runtime_transaction(const RuntimeEnvironment& env, const fs::path& app,
                                                  const fs::path& assistant_dir, const fs::path& site_packages,
                                                  const CheckedPackage& package, const rp::Journal& journal) {
  const fs::path update = assistant_dir / kUpdateFolderName;
  const fs::path old = update / kOldEntriesName;
  const fs::path failed = update / kFailedName;
  const FileMap before = expected_runtime_files(package.layout, journal.initial);
  const FileMap& target = package.layout.target;

  auto failed_present = probe_path(failed);
  if (!failed_present) return base::fail(std::move(failed_present).error());
  if (!*failed_present) {
    // U\failed receives every entry moved aside, so it must exist before the first move.
    if (auto made = create_protected_dir(env.fs, failed); !made) return made;
  }

  // Moves the entry now in SP aside to U\failed once it is exactly what the transaction put there.
  auto move_aside = [&](std::string_view entry, std::string_view mismatch) -> RuntimeResult<void> {
    const fs::path installed = site_packages / entry;
    auto present = probe_path(installed);
    if (!present) return base::fail(std::move(present).error());
    if (!*present) return {};
    // Only an entry that matches the target files is moved; otherwise it stays in place and
    // `mismatch` is returned.
    if (auto ok = require_match(runtime_entry_matches_files(site_packages, entry, target), mismatch); !ok) return ok;
    return move_without_overwrite(env.fs, installed, failed / entry);
  };

  for (std::string_view entry : kPackageFolders) {
    auto kept = probe_path(old / entry);
    if (!kept) return base::fail(std::move(kept).error());
    if (*kept) {
      // The saved copy must equal the before state; the current entry then goes aside first, since
      // move_without_overwrite would refuse to put the copy back over it.
      if (auto ok = require_match(runtime_entry_matches_files(old, entry, before), kRollbackBackupMismatchText); !ok) {
        return ok;
      }
      if (auto aside = move_aside(entry, kRuntimeChangedConcurrentlyText); !aside) return aside;
      if (auto back = move_without_overwrite(env.fs, old / entry, site_packages / entry); !back) return back;
    } else if (!entry_listed(before, entry)) {
      // Did not exist before the transaction: whatever is there now came with it.
      if (auto aside = move_aside(entry, kNewEntryMismatchText); !aside) return aside;
    }
  }
  // After all entries, site-packages as a whole must equal the before state, which also covers
  // entries that were neither restored nor moved.
  if (auto ok = require_match(runtime_matches_files(site_packages, before), kRollbackIncompleteText); !ok) return ok;

  if (journal.source_pending) {
    const fs::path transaction = app / kSourceUpdateFolderName;
    const fs::path src = app / kSourceFolderName;
    auto switched = probe_path(transaction / kPreviousTreeName);
    if (!switched) return base::fail(std::move(switched).error());
    // No previous tree means the switch never happened, so the live sources must still be the
    // before state.
    if (!*switched) {
      if (auto ok = require_digest(src, journal.source_before, kSourcesChangedWhilePreparingText); !ok) return ok;
    } else {
      if (auto ok = require_digest(transaction / kPreviousTreeName, journal.source_before,
                                   kSourceRollbackBackupChangedText);
          !ok) {
        return ok;
      }
      auto live = probe_path(src);
      if (!live) return base::fail(std::move(live).error());
      // The live sources may be absent; when present they must be the after state before the
      // transaction is resolved.
      if (*live) {
        if (auto ok = require_digest(src, journal.source_after, kSourcesToRestoreChangedText); !ok) return ok;
      }
    }
    if (auto resolved = resolve_source_update_transaction(app, env.fs); !resolved) return resolved;
  }

  auto now = epoch_nanoseconds(env.clock);
  if (!now) return base::fail(std::move(now).error());
  // The update folder is renamed to the failed prefix plus the clock count; move_without_overwrite
  // refuses if that name already exists.
  return move_without_overwrite(env.fs, update, assistant_dir / (std::string(kFailedFolderPrefix) + std::to_string(*now)));
}

}  // namespace quelto::app::components
