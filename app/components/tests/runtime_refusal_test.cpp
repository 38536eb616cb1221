// The refusals of the runtime recovery and rollback, each reached from the state a run stopped
// at one of its operations leaves, with one thing then changed by hand. Each must give its
// exact text, keep what it found (undoing nothing that was already done), and give the same
// text again at the next start without touching anything.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/components/installed_runtime.h"
#include "app/components/package_paths.h"
#include "app/components/runtime_backups.h"
#include "app/components/runtime_journal.h"
#include "app/components/runtime_steps.h"
#include "app/components/runtime_transaction.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_tree.h"
#include "app/components/tests/runtime_install_fixture.h"
#include "base/sha256.h"

namespace quelto::app::components {
namespace runtime_refusal_test {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;
using install_fixture::Installation;
using install_fixture::reference_trees;
using install_fixture::resigned_packages;
using source_fixture::read_tree;
using source_fixture::Tree;

using StopWhen = std::function<bool(const Installation&, const RuntimeFsRecord&)>;

// Runs the whole preparation over `env` and stops it right before the first mutating
// operation `when` accepts, as a crash there would; what the run left stays on disk.
void crash_at(Installation& at, RuntimeFs& seam, const RuntimeEnvironment& env, const StopWhen& when) {
  seam.set_observer([&](std::uint64_t index, const RuntimeFsRecord& op) {
    if (!seam.stopped() && when(at, op)) seam.set_fault({.stop_at = index, .torn_bytes = std::nullopt});
  });
  auto stopped = prepare_fixed_runtime(env, at.app());
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(seam.stopped()) << "the run never reached the point";
}

void crash_at(Installation& at, const StopWhen& when) {
  RuntimeFs seam(*at.world.world);
  crash_at(at, seam, at.env(seam), when);
}

void append(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::app) << text; }

void replace_file(const fs::path& file, const std::string& text) {
  fs::remove(file);
  testing::write_file(file, text);
}

fs::path update_dir(const Installation& at) { return at.assistant() / kUpdateFolderName; }
fs::path source_update_dir(const Installation& at) { return at.app() / kSourceUpdateFolderName; }

// The points of a full run from the shipped state where it is stopped.
// Staged, before the staging folder becomes the update folder.
bool staged(const Installation& at, const RuntimeFsRecord& op) {
  return op.op == RuntimeFsOp::rename && op.path == at.assistant() / kPreparingFolderName;
}
// Durable, `edge_tts` moved to U\old, the other entries not yet.
bool half_switched(const Installation& at, const RuntimeFsRecord& op) {
  return op.op == RuntimeFsOp::rename && op.path == at.site_packages() / "edge_playback";
}
// Every runtime entry switched, the sources not yet.
bool runtime_switched(const Installation& at, const RuntimeFsRecord& op) {
  return op.op == RuntimeFsOp::rename && op.path == at.src();
}
// The sources switched too, before the commit marker.
bool sources_switched(const Installation& at, const RuntimeFsRecord& op) {
  return op.op == RuntimeFsOp::write_new_file && op.path.parent_path() == update_dir(at);
}
// Committed, before the source transaction is marked committed.
bool committed(const Installation& at, const RuntimeFsRecord& op) {
  return op.op == RuntimeFsOp::write_new_file && op.path == source_update_dir(at) / kCommittedMarkerName;
}
// Finalising: the replaced sources taken into U\source-before and S removed.
bool sources_kept(const Installation& at, const RuntimeFsRecord& op) {
  return op.op == RuntimeFsOp::set_security && fs::exists(update_dir(at) / kCommittedName) &&
         !fs::exists(source_update_dir(at));
}

struct Refusal {
  const char* name;
  bool (*point)(const Installation&, const RuntimeFsRecord&);
  std::function<void(const Installation&)> change;
  std::string_view message;
  // What the refusing pass adds below the assistant folder before it refuses; nothing else
  // changes. Empty with `undoes_part` set: the pass undid part of the run first, and only
  // `edited` is checked.
  std::vector<std::string> adds;
  bool undoes_part = false;
  // A file changed by hand that must keep the change.
  std::function<fs::path(const Installation&)> edited;
};

TEST(RuntimeRecoveryRefusal, EachRefusalKeepsWhatItFoundAndRepeatsAtTheNextStart) {
  reference_trees();  // taken before any case, from a run of its own
  auto write_bytes = [](fs::path (*file)(const Installation&), std::size_t size) {
    return [file, size](const Installation& at) {
      fs::remove(file(at));
      std::ofstream(file(at)) << std::string(size, 'x');
    };
  };
  auto state_file = [](const Installation& at) { return update_dir(at) / "state.json"; };
  auto layout_file = [](const Installation& at) { return update_dir(at) / "layout.json"; };
  auto capsule_file = [](const Installation& at) { return update_dir(at) / "capsule.json"; };
  auto old_sources_file = [](const Installation& at) { return source_update_dir(at) / "old" / "core" / "ota.py"; };
  auto live_sources_file = [](const Installation& at) { return at.src() / "core" / "ota.py"; };
  auto kept_sources_file = [](const Installation& at) {
    return update_dir(at) / kSourceBeforeName / "core" / "ota.py";
  };
  auto edit = [](std::function<fs::path(const Installation&)> file) {
    return [file](const Installation& at) { append(file(at), "# edited\n"); };
  };
  auto move_out = [](std::function<fs::path(const Installation&)> folder) {
    return [folder](const Installation& at) { fs::rename(folder(at), at.root() / "moved-away"); };
  };
  const std::string failed = std::string(kUpdateFolderName) + "/failed";

  const Refusal cases[] = {
      // The record files: looked at before anything is read, and nothing is touched.
      {"a state.json of 4097 bytes",
       half_switched,
       write_bytes(state_file, 4097),
       "恢复记录大小或类型无效",
       {},
       false,
       nullptr},
      {"a layout.json of 65537 bytes",
       half_switched,
       write_bytes(layout_file, 65537),
       "恢复记录大小或类型无效",
       {},
       false,
       nullptr},
      {"a capsule.json of 1 MiB and a byte",
       half_switched,
       write_bytes(capsule_file, 1048577),
       "恢复记录大小或类型无效",
       {},
       false,
       nullptr},
      {"a folder named capsule.json",
       half_switched,
       [](const Installation& at) {
         fs::remove(update_dir(at) / "capsule.json");
         fs::create_directory(update_dir(at) / "capsule.json");
       },
       "恢复记录大小或类型无效",
       {},
       false,
       nullptr},
      // A journal that does not decode: neither rolled back nor finalised.
      {"a state.json that is no journal",
       half_switched,
       [](const Installation& at) { replace_file(update_dir(at) / "state.json", "{}"); },
       "恢复记录无效，禁止启动",
       {},
       false,
       nullptr},
      {"a committed transaction's state.json that is no journal",
       committed,
       [](const Installation& at) { replace_file(update_dir(at) / "state.json", "not json"); },
       "恢复记录无效，禁止启动",
       {},
       false,
       nullptr},
      // The transaction or staging folder is no plain folder: nothing is followed or moved.
      {"a plain file where the update folder was",
       half_switched,
       [](const Installation& at) {
         fs::rename(update_dir(at), at.root() / "moved-away");
         testing::write_file(update_dir(at), "x");
       },
       "固定运行包父目录无效",
       {},
       false,
       nullptr},
      {"a plain file where the staging folder was",
       staged,
       [](const Installation& at) {
         fs::rename(at.assistant() / kPreparingFolderName, at.root() / "moved-away");
         testing::write_file(at.assistant() / kPreparingFolderName, "x");
       },
       "固定运行包父目录无效",
       {},
       false,
       nullptr},
      {"the update folder moved behind a link",
       half_switched,
       [](const Installation& at) {
         fs::rename(update_dir(at), at.root() / "moved-away");
         fs::create_directory_symlink(at.root() / "moved-away", update_dir(at));
       },
       "固定运行包路径含重解析点",
       {},
       false,
       nullptr},
      {"the staging folder moved behind a link",
       staged,
       [](const Installation& at) {
         fs::rename(at.assistant() / kPreparingFolderName, at.root() / "moved-away");
         fs::create_directory_symlink(at.root() / "moved-away", at.assistant() / kPreparingFolderName);
       },
       "固定运行包路径含重解析点",
       {},
       false,
       nullptr},
      // The journal out of step with capsule.json: not rolled back, although edge_tts is in U\old.
      {"a journal of another capsule",
       half_switched,
       [](const Installation& at) {
         const fs::path state = update_dir(at) / "state.json";
         rp::Journal journal = decode_journal(testing::read_file(state)).value();
         journal.capsule_sha256 = base::sha256_hex("another capsule");
         fs::remove(state);
         testing::write_file(state, encode_journal(journal).value());
       },
       "恢复签名记录不符",
       {},
       false,
       nullptr},
      // A staging folder that no stopped run can leave.
      {"staging beside switched sources",
       staged,
       [](const Installation& at) { fs::create_directory(source_update_dir(at) / "old"); },
       "暂存与源码提交状态冲突，禁止启动",
       {},
       false,
       nullptr},
      {"staging with an entry in its old",
       staged,
       [](const Installation& at) {
         const fs::path old = at.assistant() / kPreparingFolderName / "old" / "edge_tts";
         fs::create_directory(old);
         testing::write_file(old / "__init__.py", "moved too early\n");
       },
       "暂存含意外原文件备份，禁止启动",
       {},
       false,
       nullptr},
      // Finalisation: the replaced sources must be taken into U, as they were.
      {"the old sources gone from the source transaction",
       committed,
       move_out([](const Installation& at) { return source_update_dir(at) / "old"; }),
       "原源码备份缺失，禁止清理恢复记录",
       {"app/" + std::string(kSourceUpdateFolderName) + "/committed"},
       false,
       nullptr},
      {"the kept sources gone",
       sources_kept,
       move_out([](const Installation& at) { return update_dir(at) / kSourceBeforeName; }),
       "原源码备份不符，禁止覆盖",
       {},
       false,
       nullptr},
      {"the kept sources edited",
       sources_kept,
       edit(kept_sources_file),
       "原源码备份不符，禁止覆盖",
       {},
       false,
       kept_sources_file},
      // Rollback: each entry is checked before it is moved.
      {"an entry in U\\old edited",
       half_switched,
       edit([](const Installation& at) { return update_dir(at) / "old" / "edge_tts" / "__init__.py"; }),
       "回退备份不匹配，已停止",
       {failed},
       false,
       nullptr},
      {"a switched entry edited by hand",
       runtime_switched,
       edit([](const Installation& at) { return at.site_packages() / "edge_tts" / "__init__.py"; }),
       "运行文件并发变化，未覆盖",
       {failed},
       false,
       nullptr},
      {"a new entry edited by hand",
       runtime_switched,
       edit([](const Installation& at) { return at.site_packages() / "edge_tts-7.3.1.dist-info" / "METADATA"; }),
       "新目录不匹配，未移走",
       {},
       true,
       [](const Installation& at) { return at.site_packages() / "edge_tts-7.3.1.dist-info" / "METADATA"; }},
      {"a stray file in an entry never moved",
       half_switched,
       [](const Installation& at) { testing::write_file(at.site_packages() / "edge_playback" / "stray.py", "x\n"); },
       "运行包回退尚未完整，禁止启动",
       {},
       true,
       [](const Installation& at) { return at.site_packages() / "edge_playback" / "stray.py"; }},
      // Rollback of the sources.
      {"the source backup edited",
       sources_switched,
       edit(old_sources_file),
       "源码回退备份已改变，禁止覆盖",
       {},
       true,
       old_sources_file},
      {"the new sources edited",
       sources_switched,
       edit(live_sources_file),
       "待恢复源码被并发改变，禁止覆盖",
       {},
       true,
       live_sources_file},
  };

  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Installation at;
    crash_at(at, c.point);
    if (::testing::Test::HasFatalFailure()) return;
    c.change(at);
    const Tree found = read_tree(at.assistant());
    const std::string edited_text = c.edited ? testing::read_file(c.edited(at)) : std::string();

    RuntimeFs seam(*at.world.world);
    auto refused = recover_fixed_runtime(at.env(seam), at.app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(runtime_error_kind(refused.error()), RuntimeErrorKind::invalid_data);
    if (c.edited) {
      EXPECT_EQ(testing::read_file(c.edited(at)), edited_text) << "the changed file was touched";
    }
    if (!fs::exists(at.assistant() / kPreparingFolderName)) {
      EXPECT_TRUE(fs::exists(update_dir(at))) << "the update folder was not kept";
    }
    if (!c.undoes_part) {
      Tree left = read_tree(at.assistant());
      for (const std::string& added : c.adds) EXPECT_EQ(left.erase(added), 1u) << added << " was not added";
      EXPECT_EQ(left, found);
      if (c.adds.empty()) {
        EXPECT_EQ(seam.operations(), 0u);
      }
    }

    // The next start finds the same and refuses the same way, changing nothing.
    const Tree refused_tree = read_tree(at.root());
    RuntimeFs next(*at.world.world);
    auto again = prepare_fixed_runtime(at.env(next), at.app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.message);
    EXPECT_EQ(next.operations(), 0u);
    EXPECT_EQ(read_tree(at.root()), refused_tree);
  }
}

// An application folder without a parent has no assistant folder to recover: the start
// refuses before it loads the carried package or changes anything.
TEST(RuntimeRecoveryRefusal, AnApplicationFolderWithoutAParentIsRefusedBeforeAnythingIsLoaded) {
  Installation at;
  for (const char* app : {"/", "app"}) {
    SCOPED_TRACE(app);
    RuntimeFs seam(*at.world.world);
    RuntimeEnvironment env = at.env(seam);
    int opened = 0;
    env.open_capsule = [&opened] {
      ++opened;
      return open_embedded_capsule();
    };
    auto refused = recover_fixed_runtime(env, app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "组件目录缺失");
    EXPECT_EQ(runtime_error_kind(refused.error()), RuntimeErrorKind::invalid_data);
    auto at_start = prepare_fixed_runtime(env, app);
    ASSERT_FALSE(at_start);
    EXPECT_EQ(at_start.error().message, "组件目录缺失");
    EXPECT_EQ(opened, 0) << "the carried package was loaded for a folder without a parent";
    EXPECT_EQ(seam.operations(), 0u);
  }
}

// The commit marker counts by its presence alone: a marker whose text is not "ok" is still
// finalised into the backup, and only the backup's check refuses it, at every later start.
TEST(RuntimeRecoveryRefusal, ACommitMarkerOtherThanOkIsFinalisedAndItsBackupRefusedLater) {
  reference_trees();
  for (const std::string marker : {"", "no"}) {
    SCOPED_TRACE("marker \"" + marker + "\"");
    Installation at;
    crash_at(at, committed);
    if (::testing::Test::HasFatalFailure()) return;
    replace_file(update_dir(at) / kCommittedName, marker);

    RuntimeFs seam(*at.world.world);
    auto finalised = recover_fixed_runtime(at.env(seam), at.app());
    ASSERT_TRUE(finalised) << finalised.error().message;
    const fs::path backup = at.assistant() / kBackupFolderName;
    EXPECT_FALSE(fs::exists(update_dir(at)));
    EXPECT_FALSE(fs::exists(source_update_dir(at)));
    EXPECT_EQ(testing::read_file(backup / kCommittedName), marker);
    EXPECT_EQ(read_tree(backup / kSourceBeforeName), reference_trees().old_sources);
    EXPECT_EQ(read_tree(at.site_packages()), reference_trees().target_runtime);
    EXPECT_EQ(read_tree(at.src()), reference_trees().new_sources);

    const Tree finalised_tree = read_tree(at.root());
    for (int start = 0; start < 2; ++start) {
      RuntimeFs next(*at.world.world);
      auto refused = prepare_fixed_runtime(at.env(next), at.app());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, kBackupSignatureMismatchText);
      EXPECT_EQ(next.operations(), 0u);
      EXPECT_EQ(read_tree(at.root()), finalised_tree);
    }
  }
}

TEST(RuntimeRecoveryRefusal, TwoStagingLeftoversParkedInTheSameSecondGetTheirOwnNames) {
  Installation at;
  const auto second = std::chrono::seconds(1767225600);
  for (const auto nanoseconds : {std::chrono::nanoseconds(100), std::chrono::nanoseconds(200)}) {
    fs::create_directories(at.assistant() / kPreparingFolderName / "old");
    at.world.clock.set_wall(base::Clock::WallTime(second + nanoseconds));
    RuntimeFs seam(*at.world.world);
    auto parked = recover_fixed_runtime(at.env(seam), at.app());
    ASSERT_TRUE(parked) << parked.error().message;
  }
  EXPECT_TRUE(fs::is_directory(at.assistant() / (std::string(kUnfinishedFolderPrefix) + "1767225600000000100")));
  EXPECT_TRUE(fs::is_directory(at.assistant() / (std::string(kUnfinishedFolderPrefix) + "1767225600000000200")));
  EXPECT_EQ(at.count_children(kUnfinishedFolderPrefix), 2u);
  EXPECT_FALSE(fs::exists(at.assistant() / kPreparingFolderName));
}

// A committed transaction that also brought the runtime over, once a backup exists: it is
// kept committed in U and refused at every start, since a successor may only replace sources.
TEST(RuntimeRecoveryRefusal, ASecondTransactionThatAlsoUpdatesTheRuntimeStaysCommitted) {
  Installation at;
  {
    RuntimeFs earlier(*at.world.world);
    auto written = install_fixture::write_earlier_base_backup(at, earlier);
    ASSERT_TRUE(written) << written.error().message;
  }
  // The runtime and the sources back to the shipped ones, as the base backup kept them.
  const fs::path base = at.assistant() / kBackupFolderName;
  fs::remove_all(at.site_packages());
  fs::copy(base / "old", at.site_packages(), fs::copy_options::recursive);
  fs::remove_all(at.src());
  fs::copy(base / kSourceBeforeName, at.src(), fs::copy_options::recursive);
  const Tree base_before = read_tree(base);

  // This program's transaction run directly, from the shipped runtime: the apply itself
  // would refuse to start it beside a backup.
  const auto& packages = resigned_packages();
  RuntimeFs seam(*at.world.world);
  const RuntimeEnvironment env = packages.env(at, seam, packages.current);
  auto package = load_fixed_runtime_package(env.binding, packages.current, env.binding.embedded_layout, true);
  ASSERT_TRUE(package) << package.error().message;
  auto located = locate_fixed_runtime(at.app(), package->layout, env.paths);
  ASSERT_TRUE(located) << located.error().message;
  auto initial = classify_installed_runtime(located->site_packages, package->layout);
  ASSERT_TRUE(initial && *initial == rp::JournalInitial::old);
  const TransactionFolders folders = transaction_folders(at.app(), *located);
  ASSERT_TRUE(create_protected_dir(env.fs, folders.preparing));
  auto refused =
      run_runtime_transaction(env, RuntimeTransactionPlan{.folders = folders,
                                                          .replace_sources = true,
                                                          .initial = *initial,
                                                          .capsule_text = packages.current,
                                                          .source_before = source_tree_digest(at.src()).value(),
                                                          .package = &*package});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "后继事务必须仅更新已知目标运行包上的源码");
  EXPECT_EQ(testing::read_file(update_dir(at) / kCommittedName), "ok");
  EXPECT_EQ(read_tree(at.site_packages()), reference_trees().target_runtime);
  EXPECT_EQ(read_tree(base), base_before);
  EXPECT_EQ(at.count_children(".mivora-edge731-source-backup-"), 0u);

  const Tree committed_tree = read_tree(at.root());
  RuntimeFs next(*at.world.world);
  auto again = recover_fixed_runtime(packages.env(at, next, packages.current), at.app());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "后继事务必须仅更新已知目标运行包上的源码");
  EXPECT_EQ(read_tree(at.root()), committed_tree);
}

// A successor backup listed but gone before it is verified (another process moved it): the
// start refuses instead of taking the chain without it, and nothing is touched.
TEST(RuntimeRecoveryRefusal, ASuccessorBackupGoneOnceListedRefusesTheStart) {
  Installation at;
  const auto& packages = resigned_packages();
  {
    RuntimeFs earlier(*at.world.world);
    auto written = install_fixture::write_earlier_base_backup(at, earlier);
    ASSERT_TRUE(written) << written.error().message;
    RuntimeFs seam(*at.world.world);
    auto applied = prepare_fixed_runtime(packages.env(at, seam, packages.current), at.app());
    ASSERT_TRUE(applied) << applied.error().message;
  }
  const fs::path successor = source_backup_path(at.assistant(), packages.current);
  ASSERT_TRUE(fs::is_directory(successor));
  const Tree kept = read_tree(successor);
  const fs::path elsewhere = at.root() / "taken-away";

  RuntimeFs seam(*at.world.world);
  RuntimeEnvironment env = packages.env(at, seam, packages.current);
  env.successor_listed = [&](const fs::path& listed) {
    if (listed == successor) fs::rename(successor, elsewhere);
  };
  const Tree before = read_tree(at.assistant());
  auto refused = prepare_fixed_runtime(env, at.app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "后继备份缺失");
  EXPECT_EQ(seam.operations(), 0u);
  EXPECT_EQ(read_tree(elsewhere), kept);
  Tree expected = before;
  const std::string name = successor.filename().string();
  std::erase_if(expected, [&](const auto& entry) { return entry.first.starts_with(name); });
  EXPECT_EQ(read_tree(at.assistant()), expected) << "only the successor is gone";
}

// A staged file whose path runs through another staged file has no parent folder to go in:
// refused before anything is written there, and nothing installed is touched.
TEST(RuntimeStagingRefusal, AStagedFileUnderAnotherStagedFileHasNoParentFolder) {
  Installation at;
  RuntimeFs seam(*at.world.world);
  const RuntimeEnvironment env = at.env(seam);
  auto carried = load_carried_package(env);
  ASSERT_TRUE(carried) << carried.error().message;
  CheckedPackage package = carried->package;
  const std::string inner = "edge_tts/__init__.py/inner.py";
  ASSERT_TRUE(package.layout.target.contains("edge_tts/__init__.py"));
  package.layout.target.emplace(inner, rp::FileSpec{2, base::sha256_hex("x\n"), std::nullopt});
  package.delta_files.emplace(inner, "x\n");

  auto located = locate_fixed_runtime(at.app(), package.layout, env.paths);
  ASSERT_TRUE(located) << located.error().message;
  const TransactionFolders folders = transaction_folders(at.app(), *located);
  const Tree installed = read_tree(at.assistant());
  ASSERT_TRUE(create_protected_dir(env.fs, folders.preparing));
  auto refused =
      run_runtime_transaction(env, RuntimeTransactionPlan{.folders = folders,
                                                          .replace_sources = false,
                                                          .initial = rp::JournalInitial::old,
                                                          .capsule_text = carried->capsule_text,
                                                          .source_before = source_tree_digest(at.src()).value(),
                                                          .package = &package});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "暂存父目录缺失");
  EXPECT_TRUE(fs::is_regular_file(folders.preparing / "next" / "edge_tts" / "__init__.py"));
  Tree left = read_tree(at.assistant());
  std::erase_if(left, [](const auto& entry) { return entry.first.starts_with(kPreparingFolderName); });
  EXPECT_EQ(left, installed) << "something outside the staging folder changed";
  EXPECT_FALSE(fs::exists(update_dir(at)));
}

}  // namespace runtime_refusal_test
}  // namespace quelto::app::components
