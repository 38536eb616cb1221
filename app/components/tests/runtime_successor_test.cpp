// A sources-only successor: an earlier program brought the runtime to the target and its own
// sources revision, and left the base backup; this program's package, of a later revision,
// replaces only the sources on that target runtime and keeps them as a successor backup.
#include <gtest/gtest.h>

#include "app/components/package_paths.h"
#include "app/components/runtime_backups.h"
#include "app/components/runtime_steps.h"
#include "app/components/runtime_transaction.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_tree.h"
#include "app/components/tests/runtime_install_fixture.h"
#include "base/sha256.h"

namespace quelto::app::components {
namespace runtime_successor_test {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;
using install_fixture::Installation;
using install_fixture::reference_trees;
using install_fixture::resigned_packages;
using source_fixture::read_tree;
using source_fixture::Tree;

class RuntimeSuccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeFs earlier(*at.world.world);
    auto written = install_fixture::write_earlier_base_backup(at, earlier);
    ASSERT_TRUE(written) << written.error().message;
  }

  RuntimeResult<void> prepare(RuntimeFs& seam) {
    return prepare_fixed_runtime(resigned_packages().env(at, seam, resigned_packages().current), at.app());
  }

  Installation at;
};

TEST_F(RuntimeSuccessorTest, TheEarlierProgramLeavesATargetRuntimeAndItsBaseBackup) {
  const auto& packages = resigned_packages();
  EXPECT_EQ(read_tree(at.site_packages()), reference_trees().target_runtime);
  EXPECT_EQ(read_patch_revision(at.src()).value(), packages.earlier_revision);
  const fs::path base = at.assistant() / kBackupFolderName;
  EXPECT_EQ(testing::read_file(base / "capsule.json"), packages.earlier);
  EXPECT_EQ(read_tree(base / "old"), reference_trees().old_runtime);
  EXPECT_EQ(at.count_children(".mivora-"), 1u) << "the base backup only";
}

TEST_F(RuntimeSuccessorTest, ALaterRevisionReplacesOnlyTheSourcesAndKeepsThemAsASuccessor) {
  const auto& packages = resigned_packages();
  const fs::path base = at.assistant() / kBackupFolderName;
  const Tree base_before = read_tree(base);
  const Tree runtime_before = read_tree(at.site_packages());
  const Tree earlier_sources = read_tree(at.src());
  const std::string earlier_digest = source_tree_digest(at.src()).value();
  const Tree outside = at.outside_assistant();

  RuntimeFs seam(*at.world.world);
  auto applied = prepare(seam);
  ASSERT_TRUE(applied) << applied.error().message;

  // The target tree: the runtime untouched, the sources those of this program's revision.
  EXPECT_EQ(read_tree(at.site_packages()), runtime_before);
  EXPECT_EQ(read_tree(at.src()), reference_trees().new_sources);
  EXPECT_EQ(read_patch_revision(at.src()).value(), fixed_runtime_source_revision());
  EXPECT_EQ(at.outside_assistant(), outside);
  EXPECT_FALSE(fs::exists(at.app() / kSourceUpdateFolderName));

  // The base is left as it was; the successor is named by its capsule and holds the
  // replaced sources, no runtime entry.
  EXPECT_EQ(read_tree(base), base_before);
  const fs::path successor = source_backup_path(at.assistant(), packages.current);
  ASSERT_TRUE(fs::is_directory(successor));
  EXPECT_EQ(at.count_children(".mivora-"), 2u) << "the base and the successor only";
  EXPECT_EQ(testing::read_file(successor / "capsule.json"), packages.current);
  EXPECT_EQ(testing::read_file(successor / "committed"), "ok");
  EXPECT_EQ(read_tree(successor / "old"), Tree{});
  EXPECT_EQ(read_tree(successor / "source-before"), earlier_sources);
  EXPECT_EQ(testing::mode_of(successor), 0700u);

  RuntimeFs check(*at.world.world);
  auto latest = find_latest_runtime_backup(resigned_packages().env(at, check, packages.current), at.assistant());
  ASSERT_TRUE(latest) << latest.error().message;
  ASSERT_TRUE(latest->has_value());
  const rp::Journal& journal = (*latest)->journal;
  EXPECT_EQ(journal.initial, rp::JournalInitial::target);
  EXPECT_TRUE(journal.source_pending);
  EXPECT_EQ(journal.capsule_sha256, base::sha256_hex(packages.current));
  EXPECT_EQ(journal.source_before, earlier_digest);
  EXPECT_EQ(journal.source_after, source_tree_digest(at.src()).value());

  // A second start recognises it as done: nothing is touched.
  const Tree done = read_tree(at.root());
  RuntimeFs again(*at.world.world);
  auto second = prepare(again);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(again.operations(), 0u);
  EXPECT_EQ(read_tree(at.root()), done);
}

// A successor is only ever taken above its base: with the base gone, no start relies on the
// successor alone or makes a new base beside it; each refuses and touches nothing.
TEST_F(RuntimeSuccessorTest, ASuccessorWithoutItsBaseIsRefusedAtEveryStart) {
  {
    RuntimeFs seam(*at.world.world);
    auto applied = prepare(seam);
    ASSERT_TRUE(applied) << applied.error().message;
  }
  ASSERT_TRUE(fs::is_directory(source_backup_path(at.assistant(), resigned_packages().current)));
  fs::rename(at.assistant() / kBackupFolderName, at.root() / "base-taken-away");
  const Tree before = read_tree(at.root());
  for (int start = 0; start < 2; ++start) {
    RuntimeFs seam(*at.world.world);
    auto refused = prepare(seam);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kSuccessorBackupUnknownText);
    EXPECT_EQ(seam.operations(), 0u);
    EXPECT_EQ(read_tree(at.root()), before);
  }
}

TEST_F(RuntimeSuccessorTest, ASuccessorMayOnlyReplaceSourcesOnATargetRuntime) {
  // The runtime taken back to the shipped files by hand: the successor must not rewrite it.
  fs::remove_all(at.site_packages());
  fs::copy(at.assistant() / kBackupFolderName / "old", at.site_packages(), fs::copy_options::recursive);
  const Tree before = read_tree(at.root());
  RuntimeFs seam(*at.world.world);
  auto refused = prepare(seam);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kBackupWithNonTargetText);
  EXPECT_EQ(read_tree(at.root()), before);
}

}  // namespace runtime_successor_test
}  // namespace quelto::app::components
