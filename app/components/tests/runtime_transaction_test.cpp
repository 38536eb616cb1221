// The fixed runtime transaction end to end on a scratch installation of the "ai" component:
// the first run from the shipped state, the quick check afterwards, and the named points
// where the run must refuse and keep the files.
#include "app/components/runtime_transaction.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/components/embedded_capsule.h"
#include "app/components/package_paths.h"
#include "app/components/runtime_backups.h"
#include "app/components/runtime_journal.h"
#include "app/components/runtime_steps.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_tree.h"
#include "app/components/tests/runtime_install_fixture.h"
#include "base/sha256.h"
#include "winport/sim/system_sim.h"

namespace quelto::app::components {
namespace runtime_transaction_test {

namespace fs = std::filesystem;
using install_fixture::Installation;
using install_fixture::reference_trees;
using source_fixture::read_tree;
using source_fixture::Tree;

class RuntimeTransactionTest : public ::testing::Test {
 protected:
  RuntimeResult<void> apply() { return apply_fixed_runtime(at.env(fs), at.app()); }

  Installation at;
  // Members are initialized in declaration order, and this one reads `at.world`, so it must stay
  // declared after `at`. apply() runs through it, which lets `fs.operations()` count what that run
  // did.
  RuntimeFs fs{*at.world.world};
};

TEST_F(RuntimeTransactionTest, OldToTargetKeepsTheOldFilesAsTheBaseBackup) {
  // A snapshot of everything outside the assistant folder, compared after the run to show the run
  // wrote nothing there.
  const Tree outside = at.outside_assistant();
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error().message;

  const auto& trees = reference_trees();
  EXPECT_EQ(read_tree(at.site_packages()), trees.target_runtime);
  EXPECT_EQ(read_tree(at.src()), trees.new_sources);
  // If the target runtime equalled the old one, the site-packages check above would pass without
  // any change being made.
  EXPECT_NE(trees.target_runtime, trees.old_runtime);
  EXPECT_EQ(read_patch_revision(at.src()).value(), fixed_runtime_source_revision());
  EXPECT_EQ(at.outside_assistant(), outside);

  // The committed backup holds the old runtime under "old", the prior sources under
  // "source-before", an empty "next", an "ok" marker, and copies of the embedded layout and
  // capsule.
  const fs::path backup = at.assistant() / kBackupFolderName;
  EXPECT_EQ(read_tree(backup / "old"), trees.old_runtime);
  EXPECT_EQ(read_tree(backup / "source-before"), trees.old_sources);
  EXPECT_EQ(read_tree(backup / "next"), Tree{});
  EXPECT_EQ(testing::read_file(backup / "committed"), "ok");
  EXPECT_EQ(testing::read_file(backup / "layout.json"), embedded_layout_text());
  EXPECT_EQ(testing::read_file(backup / "capsule.json"), open_embedded_capsule().value());
  EXPECT_EQ(testing::mode_of(backup), 0700u);
  EXPECT_EQ(testing::mode_of(backup / "state.json"), 0600u);
  // Only one ".mivora-" entry may remain, so no staging, update or unfinished folder is left
  // behind.
  EXPECT_EQ(at.count_children(".mivora-"), 1u) << "the backup only";
  EXPECT_FALSE(fs::exists(at.app() / ".mivora-src-update"));

  // A fresh RuntimeFs only to read the backup's journal. The journal must say the run began from
  // the old runtime and that a source change was pending.
  RuntimeFs check(*at.world.world);
  auto latest = find_latest_runtime_backup(at.env(check), at.assistant());
  ASSERT_TRUE(latest) << latest.error().message;
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->journal.initial, model::runtime_package::JournalInitial::old);
  EXPECT_TRUE((*latest)->journal.source_pending);
}

TEST_F(RuntimeTransactionTest, QuickCheckOnAnUpToDateTreeChangesNothing) {
  ASSERT_TRUE(apply());
  const Tree done = read_tree(at.root());
  RuntimeFs again(*at.world.world);
  // A fresh RuntimeFs gives a counter of zero. The quick check must record no operation and leave
  // the whole root byte for byte as it was.
  auto second = apply_fixed_runtime(at.env(again), at.app());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(again.operations(), 0u);
  EXPECT_EQ(read_tree(at.root()), done);
}


TEST_F(RuntimeTransactionTest, OlderSourcesOnATargetRuntimeAreReplacedAlone) {
  // A target runtime without any backup whose sources went back to the shipped ones: one
  // file at its earlier version and no revision record.
  const std::string shipped = testing::read_file(at.src() / "core" / "ota.py");
  // This first run produces the target runtime. The lines after it undo the backup, the new ota.py
  // and the revision record to reach the state described above.
  ASSERT_TRUE(apply());
  fs::remove_all(at.assistant() / kBackupFolderName);
  fs::remove(at.src() / "core" / "ota.py");
  testing::write_file(at.src() / "core" / "ota.py", shipped);
  fs::remove(at.src() / ".mivora-patch-revision");

  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(read_tree(at.src()), reference_trees().new_sources);
  EXPECT_EQ(read_tree(at.site_packages()), reference_trees().target_runtime);
  const fs::path backup = at.assistant() / kBackupFolderName;
  // The runtime was already the target, so nothing is moved into "old". Only the sources are
  // backed up and replaced, and the journal records a target start.
  EXPECT_EQ(read_tree(backup / "old"), Tree{}) << "no runtime entry was moved";
  EXPECT_EQ(testing::read_file(backup / "source-before" / "core" / "ota.py"), shipped);
  RuntimeFs check(*at.world.world);
  auto latest = find_latest_runtime_backup(at.env(check), at.assistant());
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->journal.initial, model::runtime_package::JournalInitial::target);
}

TEST_F(RuntimeTransactionTest, ALeftoverSourceTransactionAloneForcesTheFullPass) {
  ASSERT_TRUE(apply());
  // A leftover source update folder with a "next" inside. The sources are otherwise up to date,
  // yet it alone must send the run down the full pass, which removes it.
  fs::create_directories(at.app() / kSourceUpdateFolderName / "next");
  RuntimeFs again(*at.world.world);
  auto second = apply_fixed_runtime(at.env(again), at.app());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(fs::exists(at.app() / kSourceUpdateFolderName)) << "the full pass resolved it";
  EXPECT_EQ(read_tree(at.src()), reference_trees().new_sources);
}

TEST_F(RuntimeTransactionTest, NewerSourcesRefuseBeforeAnythingIsWritten) {
  // A revision record of 18 must make the run refuse with the newer-sources message before any
  // filesystem operation, leaving the root unchanged.
  testing::write_file(at.src() / ".mivora-patch-revision", "18");
  const Tree before = read_tree(at.root());
  auto refused = apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSourcesNewerText);
  EXPECT_EQ(fs.operations(), 0u);
  EXPECT_EQ(read_tree(at.root()), before);
}

TEST_F(RuntimeTransactionTest, FreeSpaceAtTheBoundPassesAndOneByteBelowRefuses) {
  std::uint64_t sources = 0;
  // Only regular files count, so folders and links add nothing to the total.
  for (const auto& entry : fs::recursive_directory_iterator(at.src())) {
    if (entry.is_regular_file()) sources += entry.file_size();
  }
  // For example, 1000 bytes of sources give a bound of 2000 plus kSpareStagingBytes. One byte less
  // refuses with the disk-full code and leaves the tree as it was, while the bound itself passes.
  const std::uint64_t bound = 2 * sources + kSpareStagingBytes;
  // The simulator shares the installation's world, so the free space it sets is what the run sees.
  winport::SystemSim sim(*at.world.world);

  sim.set_available_disk_space(bound - 1);
  const Tree before = read_tree(at.root());
  auto refused = apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNoSpaceText);
  EXPECT_EQ(refused.error().code, base::kErrorDiskFull) << "kind StorageFull";
  EXPECT_EQ(read_tree(at.root()), before);

  sim.set_available_disk_space(bound);
  auto applied = apply();
  EXPECT_TRUE(applied) << applied.error().message;
}

TEST_F(RuntimeTransactionTest, AClockBeforeTheEpochCannotParkAndKeepsTheStaging) {
  // A staging folder already exists, and the run must park it. With the wall clock one second
  // before the epoch it cannot, so it refuses and keeps the staging folder.
  fs::create_directories(at.assistant() / kPreparingFolderName / "old");
  at.world.clock.set_wall(base::Clock::WallTime(std::chrono::seconds(-1)));
  auto refused = apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kClockInvalidText);
  EXPECT_TRUE(fs::exists(at.assistant() / kPreparingFolderName));

  at.world.clock.set_wall(base::Clock::WallTime(std::chrono::seconds(1767225600)));
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error().message;
  // The parked name carries the wall time in nanoseconds: 1767225600 seconds times 10^9 gives the
  // suffix 1767225600000000000.
  EXPECT_TRUE(fs::exists(at.assistant() / (std::string(kUnfinishedFolderPrefix) + "1767225600000000000")));
}

// A file changed while the run goes on, at the moment `when` names (before that operation).
struct Interference {
  // Shown by SCOPED_TRACE so a failure names its case.
  const char* name;
  // Called with each recorded operation. The edit is made just before the first operation for
  // which it returns true.
  std::function<bool(const Installation&, const RuntimeFsRecord&)> when;
  std::function<fs::path(const Installation&)> file;
  // The refusal message the run must give, and that a durable case must give again on the next
  // start.
  std::string_view message;
  bool durable;  // the run had moved its staging folder to the update folder
};

TEST_F(RuntimeTransactionTest, AFileChangedDuringTheRunIsNeverOverwritten) {
  // Matches the write of edge_tts/version.py into the staging "next" folder.
  auto last_staged = [](const Installation& at, const RuntimeFsRecord& op) {
    return op.op == RuntimeFsOp::write_new_file &&
           op.path == at.assistant() / kPreparingFolderName / "next" / "edge_tts" / "version.py";
  };
  // Matches the rename of the preparing folder itself, the step that makes the staging durable.
  auto made_durable = [](const Installation& at, const RuntimeFsRecord& op) {
    return op.op == RuntimeFsOp::rename && op.path == at.assistant() / kPreparingFolderName;
  };
  // Matches the rename that puts the committed marker into the update folder.
  auto marked = [](const Installation& at, const RuntimeFsRecord& op) {
    return op.op == RuntimeFsOp::rename && op.target == at.assistant() / kUpdateFolderName / kCommittedName;
  };
  auto runtime_file = [](const Installation& at) { return at.site_packages() / "edge_playback" / "__init__.py"; };
  auto source_file = [](const Installation& at) { return at.src() / "core" / "ota.py"; };
  const Interference cases[] = {
      {"runtime file after staging", last_staged, runtime_file, kChangedWhileStagingText, false},
      {"source file after staging", last_staged, source_file, kChangedWhileStagingText, false},
      // The rollback finds the sources changed and keeps them (and the update folder).
      {"source file before the switch", made_durable, source_file, kSourcesChangedWhilePreparingText, true},
      {"source file after the commit", marked, source_file, kCommittedFilesChangedText, true},
  };
  for (const Interference& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own installation and RuntimeFs, so no edit or leftover folder carries
    // into the next case.
    Installation here;
    RuntimeFs seam(*here.world.world);
    bool changed = false;
    // `changed` makes the edit happen once. The append adds "# edited\n" to the chosen file.
    seam.set_observer([&](std::uint64_t, const RuntimeFsRecord& op) {
      if (changed || !c.when(here, op)) return;
      changed = true;
      std::ofstream(c.file(here), std::ios::app) << "# edited\n";
    });
    auto refused = apply_fixed_runtime(here.env(seam), here.app());
    // If the triggering operation never happened, the case would test nothing, so this fails
    // first.
    ASSERT_TRUE(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(testing::read_file(c.file(here)).ends_with("# edited\n")) << "the edit was overwritten";
    // The update folder survives only in the durable cases; the preparing folder must be gone in
    // all of them.
    EXPECT_EQ(fs::exists(here.assistant() / kUpdateFolderName), c.durable);
    EXPECT_FALSE(fs::exists(here.assistant() / kPreparingFolderName));
    // Every later start refuses while the edit is there (an open transaction with the same
    // message; otherwise the edited file is of no known version); nothing is guessed.
    RuntimeFs next(*here.world.world);
    auto again = prepare_fixed_runtime(here.env(next), here.app());
    ASSERT_FALSE(again);
    if (c.durable) {
      // Only a durable case leaves an open transaction to repeat its message; the other cases just
      // have to refuse.
      EXPECT_EQ(again.error().message, c.message);
    }
    EXPECT_TRUE(testing::read_file(c.file(here)).ends_with("# edited\n"));
  }
}

// A link planted where the run looks: refused with the reparse message, the link and what
// it names left alone.
TEST_F(RuntimeTransactionTest, ALinkPlantedAtAnyPathIsRefused) {
  // Paths under the assistant folder: the update, preparing and backup folders, the source update
  // folder, a source subfolder, a runtime package folder, and a single runtime file.
  const char* const paths[] = {
      ".mivora-edge731-update",
      ".mivora-edge731-preparing",
      ".mivora-edge731-backup",
      "app/.mivora-src-update",
      "app/src/core",
      "runtime/Lib/site-packages/edge_tts",
      "runtime/Lib/site-packages/edge_playback/util.py",
  };
  for (const char* relative : paths) {
    SCOPED_TRACE(relative);
    Installation here;
    const fs::path outside = here.root() / "elsewhere";
    fs::create_directories(outside);
    testing::write_file(outside / "keep", "keep");
    const fs::path planted = here.assistant() / relative;
    // Whatever already stands at the path is moved aside so the link can take its place.
    if (fs::exists(planted)) fs::rename(planted, here.root() / "moved-away");
    // A directory link is planted even at the file path util.py.
    fs::create_directory_symlink(outside, planted);
    RuntimeFs seam(*here.world.world);
    auto refused = prepare_fixed_runtime(here.env(seam), here.app());
    ASSERT_FALSE(refused);
    // Either message is accepted, since a link inside the sources may be caught by the source-tree
    // check instead of the reparse check.
    EXPECT_TRUE(refused.error().message == kReparsePointText || refused.error().message == kSourceTreeHasLinkText)
        << refused.error().message;
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(read_tree(outside), (Tree{{"keep", "keep"}}));

    // The next start refuses the same way while the link is there, and changes nothing.
    const Tree refused_tree = read_tree(here.root());
    RuntimeFs next(*here.world.world);
    auto again = prepare_fixed_runtime(here.env(next), here.app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, refused.error().message);
    EXPECT_EQ(next.operations(), 0u);
    EXPECT_EQ(read_tree(here.root()), refused_tree);
  }
}

}  // namespace runtime_transaction_test
}  // namespace quelto::app::components
