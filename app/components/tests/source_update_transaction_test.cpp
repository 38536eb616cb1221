/*
 * Builds leftover trees from interrupted source updates under a scratch app folder and checks what
 * resolve_source_update_transaction makes of them. The cases cover each root state and its settled
 * result, refusal when a checked path is a link, removal that never follows links out of the root,
 * and a failed roll-back that changes nothing. A plain root with no transaction folder, and a
 * missing root, both resolve to success.
 */
#include "app/components/source_update_transaction.h"

#include <gtest/gtest.h>

#include "app/components/tests/source_tree_fixture.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace source_update_transaction_test {

namespace fs = std::filesystem;
using quelto::testing::ScratchDir;
using source_fixture::kDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// The settled root, src holding the old main.py; most states resolve back to it. Folders are named
// explicitly because read_tree lists them.
const Tree kOldSources = {{"src", kDir}, {"src/main.py", "old"}};

// Each state an interrupted transaction can leave, and the root after its resolution.
TEST(ResolveSourceUpdate, EveryRootState) {
  // Before may leave folders implicit. When committed exists beside a swapped src, the new src is
  // kept whatever the marker says; every other state ends with the old sources and no transaction
  // folder.
  const struct {
    const char* state;
    Tree before;
    Tree after;
  } cases[] = {
      {"settled", kOldSources, kOldSources},
      {"folder only, the create was the last step",
       {{"src/main.py", "old"}, {".mivora-src-update", kDir}},
       kOldSources},
      {"staging began",
       {{"src/main.py", "old"}, {".mivora-src-update/next/main.py", "new"}, {".mivora-src-update/next/half", kDir}},
       kOldSources},
      {"swapped and proven",
       {{"src/main.py", "new"}, {".mivora-src-update/old/main.py", "old"}, {".mivora-src-update/committed", "ok"}},
       {{"src", kDir}, {"src/main.py", "new"}}},
      {"swapped, not proven",
       {{"src/main.py", "new"}, {".mivora-src-update/old/main.py", "old"}},
       kOldSources},
      {"half rolled back: the rejected tree already set aside",
       {{".mivora-src-update/failed/main.py", "new"}, {".mivora-src-update/old/main.py", "old"}},
       kOldSources},
      {"between the two renames of the swap",
       {{".mivora-src-update/next/main.py", "new"}, {".mivora-src-update/old/main.py", "old"}},
       kOldSources},
      {"the marker's text is not looked at",
       {{"src/main.py", "new"}, {".mivora-src-update/old/main.py", "old"}, {".mivora-src-update/committed", ""}},
       {{"src", kDir}, {"src/main.py", "new"}}},
  };
  // A fresh ScratchDir per case, so no leftover of one state reaches the next.
  for (const auto& c : cases) {
    ScratchDir dir;
    make_tree(dir / "app", c.before);
    auto r = resolve_source_update_transaction(dir / "app");
    ASSERT_TRUE(r) << c.state << ": " << r.error().message;
    EXPECT_EQ(read_tree(dir / "app"), c.after) << c.state;
    // A second run finds nothing left to do.
    ASSERT_TRUE(resolve_source_update_transaction(dir / "app")) << c.state;
    EXPECT_EQ(read_tree(dir / "app"), c.after) << c.state;
  }
}

// A link at any path the resolution looks at stops it before anything moves.
TEST(ResolveSourceUpdate, LinkAtACheckedPathChangesNothing) {
  // One case per path that resolution checks, each replaced by a link whose target holds content
  // that would otherwise be moved.
  const struct {
    const char* where;
    Tree before;
  } cases[] = {
      {"transaction folder", {{"src/main.py", "old"}, {"elsewhere/next/x.py", "x"},
                              {".mivora-src-update", "link:elsewhere"}}},
      {"old", {{"src/main.py", "new"}, {"elsewhere/main.py", "old"}, {".mivora-src-update/next", kDir},
               {".mivora-src-update/old", "link:../elsewhere"}}},
      {"committed", {{"src/main.py", "new"}, {".mivora-src-update/old/main.py", "old"}, {"ok", "ok"},
                     {".mivora-src-update/committed", "link:../ok"}}},
      {"src", {{"real/main.py", "new"}, {"src", "link:real"}, {".mivora-src-update/old/main.py", "old"}}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    make_tree(dir / "app", c.before);
    // Read before resolving, so the comparison also covers the links and their targets.
    const Tree before = read_tree(dir / "app");
    auto r = resolve_source_update_transaction(dir / "app");
    ASSERT_FALSE(r) << c.where;
    // The same text whichever path is the link.
    EXPECT_EQ(r.error().message, "岚宝源码目录含有链接") << c.where;
    EXPECT_EQ(read_tree(dir / "app"), before) << c.where;
  }
}

// Links inside the trees it removes are removed as links: what they lead to stays.
TEST(ResolveSourceUpdate, RemovalNeverLeavesTheRoot) {
  // One tree outside app, reached by an absolute link from each state; it must come through every
  // resolution intact.
  ScratchDir dir;
  const Tree outside = {{"keep.py", "mine"}, {"sub", kDir}, {"sub/keep.py", "mine"}};
  make_tree(dir / "outside", outside);
  const std::string target = "link:" + (dir / "outside").string();
  for (const Tree& state : {Tree{{"src/main.py", "old"}, {".mivora-src-update/next/lib", target}},
                            Tree{{"src/main.py", "new"}, {".mivora-src-update/old/lib", target},
                                 {".mivora-src-update/committed", "ok"}},
                            Tree{{"src/lib", target}, {".mivora-src-update/old/main.py", "old"}},
                            Tree{{"src/main.py", "new"}, {".mivora-src-update/old/main.py", "old"},
                                 {".mivora-src-update/next/deep/lib", target}}}) {
    // Only app is rebuilt, so the same outside tree is checked after all four states.
    fs::remove_all(dir / "app");
    make_tree(dir / "app", state);
    auto r = resolve_source_update_transaction(dir / "app");
    ASSERT_TRUE(r) << r.error().message;
    // symlink_status, so a dangling link left under the transaction folder's name would still
    // count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "app/.mivora-src-update")));
    EXPECT_EQ(read_tree(dir / "outside"), outside);
  }
}

TEST(ResolveSourceUpdate, FailedStepLeavesFoldersForTheNextAttempt) {
  ScratchDir dir;
  // A `failed` left in the way: the roll-back never replaces it, and stops before `old` moves.
  make_tree(dir / "app", {{"src/main.py", "new"}, {".mivora-src-update/old/main.py", "old"},
                          {".mivora-src-update/failed/x.py", "x"}});
  const Tree before = read_tree(dir / "app");
  auto r = resolve_source_update_transaction(dir / "app");
  ASSERT_FALSE(r);
  // Only the suffix is checked: the text before the OS error number is not pinned.
  EXPECT_TRUE(r.error().message.ends_with("(os error 183)")) << r.error().message;
  EXPECT_EQ(read_tree(dir / "app"), before);

  // Without a root there is nothing to settle.
  EXPECT_TRUE(resolve_source_update_transaction(dir / "no-root"));
}

}  // namespace source_update_transaction_test
}  // namespace quelto::app::components
