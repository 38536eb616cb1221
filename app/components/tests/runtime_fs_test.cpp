// The file-system seam: create-new writes and moves that never replace anything, and the
// fault hook that stops every operation from the N-th on or tears one write.

#include "app/components/runtime_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/components/tests/source_tree_fixture.h"
#include "base/os_error.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"

namespace quelto::app::components {
namespace runtime_fs_test {

namespace fs = std::filesystem;
using quelto::testing::ManualWorld;
using quelto::testing::ScratchDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// Each test gets a simulated world, its own scratch folder and a RuntimeFs bound to that world;
// `env` is declared before `rfs` because members are built in declaration order and `rfs` reads
// `env.world`.
class RuntimeFsTest : public ::testing::Test {
 protected:
  ManualWorld env;
  ScratchDir dir;
  RuntimeFs rfs{*env.world};
};

TEST_F(RuntimeFsTest, WriteNewFileCreatesOwnerOnlyAndNeverReplaces) {
  // A path that does not exist yet is created with the given bytes and owner-only mode 0600.
  ASSERT_TRUE(rfs.write_new_file(dir / "state.json", "{}"));
  EXPECT_EQ(quelto::testing::read_file(dir / "state.json"), "{}");
  EXPECT_EQ(quelto::testing::mode_of(dir / "state.json"), 0600u);

  // An existing file, a link (even a dangling one) and a folder all stay as they were.
  make_tree(dir.path(), {{"old", "kept"}, {"link", "link:gone"}, {"folder", source_fixture::kDir}});
  // Each kind of existing entry is refused with kErrorAlreadyExists rather than overwritten or
  // followed.
  for (const char* name : {"old", "link", "folder"}) {
    auto written = rfs.write_new_file(dir / name, "new");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().code, base::kErrorAlreadyExists) << name;
  }
  EXPECT_EQ(quelto::testing::read_file(dir / "old"), "kept");
  // The dangling link points at `gone`, so its absence shows the write did not follow the link to
  // create the link's target.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(RuntimeFsTest, RenameRefusesEveryExistingTargetAndCountsAsOneOperation) {
  // Plain rename() would replace the file and the empty folder.
  const struct {
    const char* name;
    Tree target;
  } cases[] = {
      {"file", {{"to", "other"}}},
      {"empty folder", {{"to", source_fixture::kDir}}},
      {"dangling link", {{"to", "link:nowhere"}}},
  };
  // Each case gets a fresh scratch folder so one refusal leaves nothing behind for the next, and
  // the whole tree is read first to show that nothing at all changed.
  for (const auto& c : cases) {
    ScratchDir case_dir;
    Tree tree = c.target;
    tree["from/file"] = "moved";
    make_tree(case_dir.path(), tree);
    const Tree before = read_tree(case_dir.path());
    auto moved = rfs.rename_no_replace(case_dir / "from", case_dir / "to");
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().code, base::kErrorAlreadyExists) << c.name;
    EXPECT_EQ(read_tree(case_dir.path()), before) << c.name;
  }
  // Moving a folder that holds a file counts as one operation, not one per entry inside it.
  const std::uint64_t before = rfs.operations();
  make_tree(dir.path(), {{"a/x", "1"}, {"b", source_fixture::kDir}});
  ASSERT_TRUE(rfs.rename_no_replace(dir / "a", dir / "b" / "a"));
  EXPECT_EQ(read_tree(dir.path()), (Tree{{"b", "dir"}, {"b/a", "dir"}, {"b/a/x", "1"}}));
  EXPECT_EQ(rfs.operations(), before + 1);
}

TEST_F(RuntimeFsTest, RemoveTreeRemovesLinksAsLinksOneOperationPerEntry) {
  ScratchDir outside;
  make_tree(outside.path(), {{"precious", "keep"}});
  make_tree(dir.path(), {{"t/a", "1"}, {"t/sub/b", "2"}, {"t/out", "link:" + outside.path().string()}});
  // Recording is switched on so that the order of operations can be read back through recorded().
  rfs.record_operations(true);
  ASSERT_TRUE(rfs.remove_tree(dir / "t"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t")));
  // The link into `outside` was removed itself; the file it led to is untouched.
  EXPECT_EQ(quelto::testing::read_file(outside / "precious"), "keep");
  // a, out, sub/b, sub, t
  EXPECT_EQ(rfs.operations(), 5u);
  // Children go before their parent, so the last recorded operation removes the folder `t` itself.
  EXPECT_EQ(rfs.recorded().back().op, RuntimeFsOp::remove_dir);
  // A tree that does not exist counts as already removed and succeeds.
  EXPECT_TRUE(rfs.remove_tree(dir / "missing"));
}

TEST_F(RuntimeFsTest, StopAtNFailsThatOperationAndEveryLaterOne) {
  // stop_at counts operations from zero: the create is 0, the first write is 1, and the write of
  // `b` at 2 is the first to fail.
  rfs.set_fault({.stop_at = 2, .torn_bytes = std::nullopt});
  ASSERT_TRUE(rfs.create_dir(dir / "P"));
  ASSERT_TRUE(rfs.write_new_file(dir / "P" / "a", "aaaa"));
  auto stopped = rfs.write_new_file(dir / "P" / "b", "bbbb");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is_runtime_fs_stop(stopped.error()));
  EXPECT_TRUE(rfs.stopped());
  // Nothing happens after the stop, whatever is asked.
  EXPECT_FALSE(rfs.create_dir(dir / "Q"));
  EXPECT_FALSE(rfs.rename_no_replace(dir / "P", dir / "R"));
  EXPECT_FALSE(rfs.remove_tree(dir / "P"));
  EXPECT_FALSE(rfs.sync_dir(dir / "P"));
  EXPECT_FALSE(rfs.set_security(dir / "P", "D:"));
  EXPECT_EQ(read_tree(dir.path()), (Tree{{"P", "dir"}, {"P/a", "aaaa"}}));
  // Every call is counted, refused ones included: three calls up to and including the stop plus
  // five after it gives 8.
  EXPECT_EQ(rfs.operations(), 8u);
  // A real failure is never taken for a stop.
  RuntimeFs real(*env.world);
  // A RuntimeFs with no fault set gives an ordinary error for a folder that already exists.
  auto refused = real.create_dir(dir / "P");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(is_runtime_fs_stop(refused.error()));
}

TEST_F(RuntimeFsTest, TornWriteLeavesThePrefixOfTheNamedWriteOnly) {
  const struct {
    std::size_t torn;
    const char* left;
  } cases[] = {{0, ""}, {3, "{\"i"}, {100, "{\"initial\":\"Old\"}"}};
  for (const auto& c : cases) {
    ScratchDir case_dir;
    RuntimeFs torn(*env.world);
    // The write at index 1 is torn: it leaves `torn` bytes on disk but still reports failure, and
    // every later operation fails.
    torn.set_fault({.stop_at = 1, .torn_bytes = c.torn});
    ASSERT_TRUE(torn.write_new_file(case_dir / "first", "whole"));
    EXPECT_FALSE(torn.write_new_file(case_dir / "state.json", "{\"initial\":\"Old\"}"));
    EXPECT_FALSE(torn.write_new_file(case_dir / "later", "never"));
    EXPECT_EQ(read_tree(case_dir.path()), (Tree{{"first", "whole"}, {"state.json", c.left}})) << c.torn;
  }
}

}  // namespace runtime_fs_test
}  // namespace quelto::app::components
