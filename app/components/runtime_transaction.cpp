/*
 * Decides whether the carried runtime package still has to be applied and, if so, applies it as a
 * staged transaction. apply_fixed_runtime loads the carried package, locates the installation and
 * takes the maintenance lock. It then asks already_applied for a read-only answer, and only a
 * negative answer leads to run_full_pass. run_full_pass settles leftovers, checks revisions,
 * backups and disk space, and hands a RuntimeTransactionPlan to run_runtime_transaction. That step
 * writes records, stages files, makes the folder durable, switches entries and sources, checks the
 * result and writes the commit marker.
 */
#include "app/components/runtime_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "app/components/fixed_launch_patch.h"
#include "app/components/maintenance_guards.h"
#include "app/components/package_paths.h"
#include "app/components/runtime_backups.h"
#include "app/components/runtime_journal.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_staging.h"
#include "app/components/source_update_transaction.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/sha256.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;

namespace {

// The runtime entries that come in from `next`; the retired metadata folder never does.
constexpr std::string_view kIncomingEntries[] = {"edge_tts", "edge_playback", "edge_tts-7.3.1.dist-info"};

// Turns the error of a failed result into this file's failure type, so a caller can return it
// unchanged; it is only called with a result that holds an error.
template <class T>
base::Unexpected<RuntimeError> pass(base::Result<T>&& failed) {
  return base::fail(std::move(failed).error());
}

// A message of the source patch steps as this transaction's refusal.
base::Unexpected<RuntimeError> patch_refusal(const std::string& message) { return fail_invalid_data(message); }

// An error of the check itself passes through as it is, a plain false becomes invalid data with
// `text`, and true is success.
RuntimeResult<void> require(const RuntimeResult<bool>& matched, std::string_view text) {
  if (!matched) return base::fail(matched.error());
  if (!*matched) return fail_invalid_data(text);
  return {};
}

// A failure to compute the digest stays an error rather than a mismatch, so require() reports that
// error instead of its own text.
RuntimeResult<bool> digest_is(const fs::path& tree, const std::string& expected) {
  auto digest = source_tree_digest(tree);
  if (!digest) return pass(std::move(digest));
  return *digest == expected;
}

// A stopped seam stands for a process that died: the steps that do not go through it (the
// source patch staging) must not run after it either.
RuntimeResult<void> seam_alive(const RuntimeFs& fs) {
  if (fs.stopped()) return fail_invalid_data(kRuntimeFsStoppedText);
  return {};
}

// The bytes of the package file `path` (a key of `target`) for the staged tree: the installed
// file when it already is right, else the carried delta, else the installed file it reuses.
RuntimeResult<std::string> staged_bytes(const fs::path& site_packages, const std::string& path, const rp::FileSpec& spec,
                                        const CheckedPackage& package) {
  // Reads the installed file at `package_path`, resolved through checked_path_under so it stays
  // under site_packages, as a regular file.
  auto read_installed = [&](const std::string& package_path) -> RuntimeResult<std::string> {
    auto file = checked_path_under(site_packages, package_path);
    if (!file) return pass(std::move(file));
    auto read = base::read_regular_file_at(AT_FDCWD, file->string());
    if (!read) return pass(std::move(read));
    return std::move(read->bytes);
  };
  // First choice: an installed file that already has the target content per `spec` is copied as it
  // is.
  auto installed = checked_path_under(site_packages, path);
  if (!installed) return pass(std::move(installed));
  auto same = file_matches_spec(*installed, spec);
  if (!same) return pass(std::move(same));
  if (*same) return read_installed(path);
  // Second choice: a delta carried in the package for this exact path, taken without reading the
  // disk.
  if (auto delta = package.delta_files.find(path); delta != package.delta_files.end()) return delta->second;
  // Last choice: the file named by reuse_from; without one there is no source for the bytes, so
  // staging refuses.
  if (!spec.reuse_from) return fail_invalid_data(kReusedFileMissingText);
  auto reused = checked_path_under(site_packages, *spec.reuse_from);
  if (!reused) return pass(std::move(reused));
  // The reused file is checked against the target's spec, not its own, because its bytes are
  // written unchanged under the new path.
  auto reusable = file_matches_spec(*reused, spec);
  if (!reusable) return pass(std::move(reusable));
  if (!*reusable) return fail_invalid_data(kReusedFileChangedText);
  return read_installed(*spec.reuse_from);
}

// Creates the missing folders between `root` (which exists) and `folder`, all levels, with no
// protection of their own: they inherit the staging folder's. A level that is there but is
// not a folder (a staged file whose path another staged file runs through) leaves the file
// without a parent folder.
RuntimeResult<void> create_staging_parents(RuntimeFs& fs, const fs::path& root, const fs::path& relative_folder,
                                           std::set<fs::path>& made) {
  // Walks the relative folder one component at a time, so for `a/b/c` it checks or creates root/a,
  // root/a/b and root/a/b/c in that order.
  fs::path at = root;
  for (const fs::path& part : relative_folder) {
    at /= part;
    // `made` is shared over the whole staging, so a level that an earlier file created or checked
    // is not probed again.
    if (made.contains(at)) continue;
    auto present = probe_path(at);
    if (!present) return pass(std::move(present));
    if (!*present) {
      if (auto created = fs.create_dir(at); !created) return created;
    } else if (struct stat st {}; ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail_invalid_data(kStagingParentMissingText);
    }
    made.insert(at);
  }
  return {};
}

// Writes every file of the target layout under preparing/next with the bytes staged_bytes chooses,
// then reads the whole staged tree back against the target; a partial or differing tree refuses
// with the incomplete text.
RuntimeResult<void> stage_runtime(const RuntimeEnvironment& env, const RuntimeTransactionPlan& plan) {
  const fs::path next = plan.folders.preparing / kNextEntriesName;
  const FileMap& target = plan.package->layout.target;
  std::set<fs::path> made;
  for (const auto& [path, spec] : target) {
    auto relative = checked_relative_path(path);
    if (!relative) return pass(std::move(relative));
    auto bytes = staged_bytes(plan.folders.site_packages, path, spec, *plan.package);
    if (!bytes) return pass(std::move(bytes));
    const fs::path destination = next / *relative;
    if (auto parents = create_staging_parents(env.fs, next, relative->parent_path(), made); !parents) return parents;
    // Parents come first because each file is created directly at its destination.
    if (auto written = write_new_file_synced(env.fs, destination, *bytes); !written) return written;
  }
  return require(runtime_matches_files(next, target), kStagedRuntimeIncompleteText);
}

// Moves the runtime entries: every one of the four that exists out to U\old, then the three
// new ones in from U\next.
RuntimeResult<void> switch_runtime(const RuntimeEnvironment& env, const TransactionFolders& folders) {
  // Runs after the preparing folder has become the update folder, so update/next holds the tree
  // stage_runtime wrote. Entries absent from site_packages are skipped, so a half-updated install
  // moves out only what it has.
  for (std::string_view entry : kPackageFolders) {
    auto present = probe_path(folders.site_packages / entry);
    if (!present) return pass(std::move(present));
    if (!*present) continue;
    if (auto moved = move_without_overwrite(env.fs, folders.site_packages / entry, folders.update / kOldEntriesName / entry);
        !moved) {
      return moved;
    }
  }
  // Unlike the loop above, there is no presence check here: each incoming entry is expected in the
  // staged tree, and any failed move stops the switch with its error.
  for (std::string_view entry : kIncomingEntries) {
    if (auto moved = move_without_overwrite(env.fs, folders.update / kNextEntriesName / entry, folders.site_packages / entry);
        !moved) {
      return moved;
    }
  }
  return {};
}

// The check right before the commit marker: any failure, whatever its cause, refuses.
bool committed_state_holds(const RuntimeTransactionPlan& plan, const std::string& source_after) {
  // All three must hold: runtime classified as target, sources matching the package, and the
  // source digest equal to the one computed at staging. An error in any of them counts as false,
  // so the caller refuses with the final-check text.
  auto state = classify_installed_runtime(plan.folders.site_packages, plan.package->layout);
  if (!state || *state != rp::JournalInitial::target) return false;
  auto sources = sources_match_package(plan.folders.app, *plan.package);
  if (!sources || !*sources) return false;
  auto after = digest_is(plan.folders.src, source_after);
  return after && *after;
}

// Whether the installation is already at the package: the quick check, which reads only.
RuntimeResult<bool> already_applied(const RuntimeEnvironment& env, const TransactionFolders& folders,
                                    const CarriedPackage& carried) {
  // Any leftover transaction folder means an earlier run must be settled, so the answer is no and
  // clear_ground in the full pass handles it.
  for (const fs::path& folder : {folders.update, folders.preparing, folders.source_update}) {
    auto present = probe_path(folder);
    if (!present) return pass(std::move(present));
    if (*present) return false;
  }
  auto state = classify_installed_runtime(folders.site_packages, carried.package.layout);
  if (!state) return pass(std::move(state));
  if (*state != rp::JournalInitial::target) return false;
  // With a backup present, applied means the newest backup's journal recorded this very capsule;
  // revisions and sources are not compared then.
  auto newest = find_latest_runtime_backup(env, folders.assistant);
  if (!newest) return pass(std::move(newest));
  if (*newest) return capsule_matches_digest(carried.capsule_text, (*newest)->journal.capsule_sha256);
  // Without a backup, the sources must be at the carried revision and match the package.
  auto current = read_patch_revision(folders.src);
  if (!current) return pass(std::move(current));
  auto carried_revision = source_revision(carried.package.capsule, env.binding.public_key);
  if (!carried_revision) return pass(std::move(carried_revision));
  if (*current != *carried_revision) return false;
  return sources_match_package(folders.app, carried.package);
}

// Settles whatever an earlier run left before the decision is taken afresh.
RuntimeResult<void> clear_ground(const RuntimeEnvironment& env, const TransactionFolders& folders) {
  // The runtime must be idle before anything moves. The runtime transaction is resolved before
  // staging is parked, and the source update transaction is resolved last.
  if (auto idle = ensure_runtime_not_in_use(folders.assistant / "runtime", env.world); !idle) return idle;
  if (auto resolved = resolve_runtime_transaction(env, folders.app, folders.assistant, folders.site_packages);
      !resolved) {
    return resolved;
  }
  if (auto parked = park_unfinished_staging(env, folders.app, folders.assistant); !parked) return parked;
  return resolve_source_update_transaction(folders.app, env.fs);
}

// Runs only after already_applied said no. After clearing leftovers it reads the state again,
// because a rollback or finalisation during clearing may have moved the runtime and sources.
RuntimeResult<void> run_full_pass(const RuntimeEnvironment& env, const TransactionFolders& folders,
                                  const CarriedPackage& carried) {
  const CheckedPackage& package = carried.package;
  if (auto cleared = clear_ground(env, folders); !cleared) return cleared;

  auto initial = classify_installed_runtime(folders.site_packages, package.layout);
  if (!initial) return pass(std::move(initial));
  const bool at_target = *initial == rp::JournalInitial::target;
  auto carried_revision = source_revision(package.capsule, env.binding.public_key);
  if (!carried_revision) return pass(std::move(carried_revision));
  auto current = read_patch_revision(folders.src);
  if (!current) return pass(std::move(current));
  // Sources newer than the carried revision are never replaced; equal or older revisions continue.
  if (*current > *carried_revision) return fail_invalid_data(kSourcesNewerText);

  auto newest = find_latest_runtime_backup(env, folders.assistant);
  if (!newest) return pass(std::move(newest));
  // A backup is accepted only at target. If the newest backup came from this capsule there is
  // nothing to do; otherwise the carried capsule must pass the successor check against the
  // backed-up one.
  if (*newest && at_target) {
    if (capsule_matches_digest(carried.capsule_text, (*newest)->journal.capsule_sha256)) return {};
    if (auto ok = check_successor_revision((*newest)->capsule, package.capsule, env.binding.public_key); !ok) return ok;
  } else if (*newest) {
    return fail_invalid_data(kBackupWithNonTargetText);
  }
  auto sources_match = sources_match_package(folders.app, package);
  if (!sources_match) return pass(std::move(sources_match));
  // Nothing to change: same revision, runtime at target and sources matching.
  if (*current == *carried_revision && at_target && *sources_match) return {};

  auto size = tree_size(folders.src);
  if (!size) return pass(std::move(size));
  if (*size > kMaxStagingBytes) return fail_invalid_data(kStagingSizeText);
  auto free = free_disk_space(folders.assistant, env.world);
  if (!free) return pass(std::move(free));
  // With size capped at kMaxStagingBytes, 2 * size + kSpareStagingBytes is at most
  // 0xFFFF'FFFF'FFFF'FFFE, so the sum cannot wrap around.
  if (*free < 2 * *size + kSpareStagingBytes) return base::fail(base::kErrorDiskFull, std::string(kNoSpaceText));

  // Sources are replaced when the revision differs or the files don't match the package, for
  // example at the same revision with an edited file. Both checks below run before any folder
  // exists, so a refusal leaves nothing to clean up.
  const bool replace_sources = *current != *carried_revision || !*sources_match;
  if (replace_sources) {
    if (auto baseline = check_source_baseline(folders.app, package.layout); !baseline) return baseline;
    if (auto checked = precheck_fixed_launch_patch(folders.app, package.capsule.source, package.layout.family,
                                                   env.binding.public_key);
        !checked) {
      return patch_refusal(checked.error());
    }
  }
  // This digest is taken before staging and compared again before the durable move and before the
  // source switch, to catch concurrent edits.
  auto source_before = source_tree_digest(folders.src);
  if (!source_before) return pass(std::move(source_before));

  if (auto made = create_protected_dir(env.fs, folders.preparing); !made) return made;
  // capsule_text views the text held by `carried`, and package points into it; `carried` outlives
  // the transaction call.
  const RuntimeTransactionPlan plan{.folders = folders,
                                    .replace_sources = replace_sources,
                                    .initial = *initial,
                                    .capsule_text = carried.capsule_text,
                                    .source_before = *source_before,
                                    .package = &package};
  auto ran = run_runtime_transaction(env, plan);
  // On success nothing more is needed, because run_runtime_transaction already resolved the
  // committed transaction.
  if (ran) return ran;
  // Whatever the run left is settled now: a staging folder parked, a durable one rolled back
  // or finalised. An error of that settling is the one that matters for the next start.
  if (auto resolved = resolve_runtime_transaction(env, folders.app, folders.assistant, folders.site_packages);
      !resolved) {
    return resolved;
  }
  if (auto parked = park_unfinished_staging(env, folders.app, folders.assistant); !parked) return parked;
  // The transaction's own error is returned only when settling succeeded.
  return ran;
}

}  // namespace

// The capsule text is kept beside the parsed package because its digest goes into the journal and
// is compared with backups.
RuntimeResult<CarriedPackage> load_carried_package(const RuntimeEnvironment& env) {
  auto capsule = env.open_capsule();
  if (!capsule) return pass(std::move(capsule));
  auto package = load_fixed_runtime_package(env.binding, *capsule, env.binding.embedded_layout, true);
  if (!package) return pass(std::move(package));
  return CarriedPackage{std::move(*capsule), std::move(*package)};
}

// Needs the preparing folder to exist, which run_full_pass creates. Up to the move into the update
// folder, a failure leaves only the preparing folder, which the caller parks; after the move,
// resolve_runtime_transaction settles it.
RuntimeResult<void> run_runtime_transaction(const RuntimeEnvironment& env, const RuntimeTransactionPlan& plan) {
  const TransactionFolders& folders = plan.folders;
  const CheckedPackage& package = *plan.package;
  const bool runtime_changes = plan.initial != rp::JournalInitial::target;
  if (auto made = create_protected_dir(env.fs, folders.preparing / kOldEntriesName); !made) return made;
  if (auto made = create_protected_dir(env.fs, folders.preparing / kNextEntriesName); !made) return made;

  // When sources stay, the after-digest is taken from the current tree and so equals
  // source_before.
  fs::path new_sources = folders.src;
  if (plan.replace_sources) {
    if (auto alive = seam_alive(env.fs); !alive) return alive;
    RuntimeRecovery recovery(env);
    if (auto staged = apply_fixed_launch_patch(folders.app, package.capsule.source, package.layout.family, recovery,
                                               env.binding.public_key);
        !staged) {
      return patch_refusal(staged.error());
    }
    // apply_fixed_launch_patch leaves its result in the staged tree under source_update, and the
    // digest below is taken from that tree.
    new_sources = folders.source_update / kStagedTreeName;
  }
  auto source_after = source_tree_digest(new_sources);
  if (!source_after) return pass(std::move(source_after));
  // Recovery needs these journal values: the initial runtime state, whether sources are pending,
  // the capsule digest and both source digests.
  const rp::Journal journal{.initial = plan.initial,
                            .source_pending = plan.replace_sources,
                            .capsule_sha256 = base::sha256_hex(plan.capsule_text),
                            .source_before = plan.source_before,
                            .source_after = *source_after};
  auto state = encode_journal(journal);
  if (!state) return pass(std::move(state));

  // The three records are written before any staged runtime file, so an interrupted staging still
  // carries its capsule, layout and state.
  if (auto written = write_new_file_synced(env.fs, folders.preparing / kCapsuleFileName, plan.capsule_text); !written) {
    return written;
  }
  if (auto written = write_new_file_synced(env.fs, folders.preparing / kLayoutFileName, env.binding.embedded_layout);
      !written) {
    return written;
  }
  if (auto written = write_new_file_synced(env.fs, folders.preparing / kStateFileName, *state); !written) return written;

  // Runtime staging is skipped when the runtime is already at target and only the sources change.
  if (runtime_changes) {
    if (auto staged = stage_runtime(env, plan); !staged) return staged;
  }

  // Nothing the staging relied on may have changed meanwhile.
  auto runtime_same = runtime_matches_files(folders.site_packages, expected_runtime_files(package.layout, plan.initial));
  // The runtime is compared with the files expected for the recorded initial state, because the
  // staged bytes were derived from them.
  if (auto ok = require(runtime_same, kChangedWhileStagingText); !ok) return ok;
  if (auto ok = require(digest_is(folders.src, plan.source_before), kChangedWhileStagingText); !ok) return ok;
  // Checked again right before the durable move, since the check in clear_ground may be long past.
  if (auto idle = ensure_runtime_not_in_use(folders.assistant / "runtime", env.world); !idle) return idle;

  // From here on the transaction is durable and the recovery owns it.
  if (auto durable = move_without_overwrite(env.fs, folders.preparing, folders.update); !durable) return durable;
  if (runtime_changes) {
    if (auto switched = switch_runtime(env, folders); !switched) return switched;
  }
  if (plan.replace_sources) {
    // A last check for concurrent source edits before the old tree is moved aside.
    if (auto ok = require(digest_is(folders.src, plan.source_before), kSourcesChangedBeforeSwitchText); !ok) return ok;
    // The current tree moves into the previous-tree slot first, then the staged tree takes its
    // place; the previous tree stays under source_update for the resolution.
    if (auto moved = move_without_overwrite(env.fs, folders.src, folders.source_update / kPreviousTreeName); !moved) {
      return moved;
    }
    if (auto moved = move_without_overwrite(env.fs, folders.source_update / kStagedTreeName, folders.src); !moved) {
      return moved;
    }
  }
  // Any mismatch refuses here, before the commit point is written.
  if (!committed_state_holds(plan, *source_after)) return fail_invalid_data(kFinalCheckFailedText);
  if (auto marked = write_commit_marker(env.fs, folders.update); !marked) return marked;
  // Resolving right after the marker finalises the committed transaction into a backup.
  return resolve_runtime_transaction(env, folders.app, folders.assistant, folders.site_packages);
}

// `lock` stays in scope until return, covering both the quick check and the full pass.
RuntimeResult<void> apply_fixed_runtime(const RuntimeEnvironment& env, const fs::path& app) {
  auto carried = load_carried_package(env);
  if (!carried) return pass(std::move(carried));
  auto located = locate_fixed_runtime(app, carried->package.layout, env.paths);
  if (!located) return pass(std::move(located));
  const TransactionFolders folders = transaction_folders(app, *located);
  auto lock = lock_component_maintenance(folders.assistant);
  if (!lock) return pass(std::move(lock));

  auto done = already_applied(env, folders, *carried);
  if (!done) return pass(std::move(done));
  if (*done) return {};
  return run_full_pass(env, folders, *carried);
}

// The real RuntimeFs lives on this frame for the whole call.
RuntimeResult<void> apply_fixed_runtime(const fs::path& app) {
  RuntimeFs real;
  return apply_fixed_runtime(RuntimeEnvironment{.fs = real}, app);
}

RuntimeResult<void> prepare_fixed_runtime(const RuntimeEnvironment& env, const fs::path& app) {
  // Recovery of the assistant folders runs first, and any error stops the run before apply.
  RuntimeRecovery recovery(env);
  if (auto settled = recover_assistant_folders(app, recovery); !settled) return settled;
  return apply_fixed_runtime(env, app);
}

RuntimeResult<void> prepare_fixed_runtime(const fs::path& app) {
  RuntimeFs real;
  return prepare_fixed_runtime(RuntimeEnvironment{.fs = real}, app);
}

}  // namespace quelto::app::components
