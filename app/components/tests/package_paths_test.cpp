// Path safety of the fixed runtime package: package paths that could escape their folder,
// links at any level refused rather than followed, moves that never overwrite, and the way
// package and source trees are listed.

#include "app/components/package_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/components/tests/source_tree_fixture.h"
#include "base/sha256.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"

namespace quelto::app::components {
namespace package_paths_test {

namespace fs = std::filesystem;
using quelto::testing::ManualWorld;
using quelto::testing::ScratchDir;
using source_fixture::kDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// Accepted paths are relative, use forward slashes and have no empty, "." or ".." part. Three
// dots, capitals and non-ASCII names pass. Drive forms, UNC, backslashes, a colon for a stream and
// an embedded NUL are refused.
TEST(CheckedRelativePath, RefusesEveryFormThatCouldLeaveItsFolder) {
  const struct {
    std::string_view path;
    bool accepted;
  } cases[] = {
      {"edge_tts/util.py", true},
      {"edge_tts/.../x.py", true},
      {"Edge_TTS/ünï code.py", true},
      {"", false},
      {"/etc/passwd", false},
      {"edge_tts/../../x", false},
      {"..", false},
      {"edge_tts/./x", false},
      {".", false},
      {"edge_tts//x", false},
      {"edge_tts/", false},
      {"C:/Windows/x", false},
      {"C:x", false},
      {"\\\\server\\share\\x", false},
      {"edge_tts\\..\\x", false},
      {"edge_tts/x.py:stream", false},
      {std::string_view("edge_tts/x.py\0/../../etc", 24), false},
  };
  for (const auto& c : cases) {
    auto checked = checked_relative_path(c.path);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.path;
    if (checked) {
      // An accepted path comes back unchanged in generic form.
      EXPECT_EQ(checked->generic_string(), c.path);
    }
    if (!checked) {
      EXPECT_EQ(checked.error().message, kPackagePathInvalidText);
    }
  }
}

// A link anywhere along the path is refused, whether or not its target exists. Parts that do not
// exist yet are accepted.
TEST(CheckedPathUnder, RefusesALinkAtEveryLevel) {
  ScratchDir outside;
  make_tree(outside.path(), {{"edge_tts/util.py", "elsewhere"}});
  const std::string out = outside.path().string();
  const struct {
    const char* name;
    Tree tree;
    bool accepted;
  } cases[] = {
      {"plain", {{"root/edge_tts/sub/util.py", "x"}}, true},
      {"missing parts", {{"root", kDir}}, true},
      {"first level", {{"root/edge_tts", "link:" + out + "/edge_tts"}}, false},
      {"middle level", {{"root/edge_tts/sub", "link:" + out + "/edge_tts"}}, false},
      {"last level", {{"root/edge_tts/sub/util.py", "link:" + out + "/edge_tts/util.py"}}, false},
      {"dangling", {{"root/edge_tts/sub/util.py", "link:nowhere"}}, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    make_tree(dir.path(), c.tree);
    auto checked = checked_path_under(dir / "root", "edge_tts/sub/util.py");
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kReparsePointText) << c.name;
    }
  }
  ScratchDir dir;
  EXPECT_FALSE(checked_path_under(dir.path(), "../x"));
}

TEST(ProbeAndPlainFolders, LinksAreRefusedNeverFollowed) {
  ScratchDir dir;
  make_tree(dir.path(), {{"d/f", "x"}, {"dangling", "link:gone"}, {"dlink", "link:d"}});
  EXPECT_TRUE(probe_path(dir / "d" / "f").value());
  EXPECT_FALSE(probe_path(dir / "absent").value());
  // A path under a file counts as not there, rather than as an error.
  EXPECT_FALSE(probe_path(dir / "d" / "f" / "below-a-file").value());  // a path not found
  for (const char* name : {"dangling", "dlink"}) {
    auto probed = probe_path(dir / name);
    ASSERT_FALSE(probed) << name;
    EXPECT_EQ(probed.error().message, kReparsePointText);
  }
  // Passes only for a real folder; a file, a link or a missing path fails with a different error
  // each.
  EXPECT_TRUE(require_plain_directories(dir / "d"));
  EXPECT_EQ(require_plain_directories(dir / "d" / "f").error().message, kParentNotFolderText);
  EXPECT_EQ(require_plain_directories(dir / "dlink").error().message, kReparsePointText);
  EXPECT_TRUE(is_not_found(require_plain_directories(dir / "absent").error()));
}

// A size mismatch fails the match even when the digest is right, and a folder never matches. The
// digest is compared as exact text.
TEST(FileMatchesSpec, SizeThenDigest) {
  ScratchDir dir;
  make_tree(dir.path(), {{"f", "abc"}, {"d", kDir}, {"link", "link:f"}});
  using Spec = model::runtime_package::FileSpec;
  EXPECT_TRUE(file_matches_spec(dir / "f", Spec{3, base::sha256_hex("abc"), {}}).value());
  EXPECT_FALSE(file_matches_spec(dir / "f", Spec{3, base::sha256_hex("abd"), {}}).value());
  EXPECT_FALSE(file_matches_spec(dir / "f", Spec{4, base::sha256_hex("abc"), {}}).value());
  EXPECT_FALSE(file_matches_spec(dir / "absent", Spec{3, base::sha256_hex("abc"), {}}).value());
  EXPECT_FALSE(file_matches_spec(dir / "d", Spec{0, base::sha256_hex(""), {}}).value());
  EXPECT_EQ(file_matches_spec(dir / "link", Spec{3, base::sha256_hex("abc"), {}}).error().message, kReparsePointText);
  // Upper-case digits are another text.
  std::string upper = base::sha256_hex("abc");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(file_matches_spec(dir / "f", Spec{3, upper, {}}).value());
}

TEST(MoveWithoutOverwrite, RefusesAnExistingTargetAndLinksLeavingBothInPlace) {
  ManualWorld env;
  const struct {
    const char* name;
    Tree tree;
    const char* from;
    const char* to;
    std::string_view message;
  } cases[] = {
      {"existing file", {{"A/P/x", "1"}, {"A/U", "other"}}, "A/P", "A/U", kMoveTargetExistsText},
      {"existing empty folder", {{"A/P/x", "1"}, {"A/U", kDir}}, "A/P", "A/U", kMoveTargetExistsText},
      {"link at the target", {{"A/P/x", "1"}, {"A/U", "link:nowhere"}}, "A/P", "A/U", kReparsePointText},
      {"link as the source", {{"A/real/x", "1"}, {"A/P", "link:real"}}, "A/P", "A/U", kReparsePointText},
      {"link in the target's parents", {{"A/P/x", "1"}, {"B", kDir}, {"A/L", "link:../B"}}, "A/P", "A/L/U",
       kReparsePointText},
      {"file as the target's parent", {{"A/P/x", "1"}, {"A/F", "f"}}, "A/P", "A/F/U", kParentNotFolderText},
  };
  // Every refusal must leave the tree unchanged and record no file-system operation, so checks run
  // before any move.
  for (const auto& c : cases) {
    ScratchDir dir;
    make_tree(dir.path(), c.tree);
    const Tree before = read_tree(dir.path());
    RuntimeFs rfs(*env.world);
    auto moved = move_without_overwrite(rfs, dir / c.from, dir / c.to);
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().message, c.message) << c.name;
    EXPECT_EQ(read_tree(dir.path()), before) << c.name;
    EXPECT_EQ(rfs.operations(), 0u) << c.name;
  }
  ScratchDir dir;
  make_tree(dir.path(), {{"A/P/x", "1"}});
  RuntimeFs rfs(*env.world);
  ASSERT_TRUE(move_without_overwrite(rfs, dir / "A" / "P", dir / "A" / "U"));
  EXPECT_EQ(read_tree(dir.path()), (Tree{{"A", kDir}, {"A/U", kDir}, {"A/U/x", "1"}}));
  // A bare name has no parent folder, which is refused on either side.
  EXPECT_EQ(move_without_overwrite(rfs, fs::path("P"), dir / "Q").error().message, kMoveSourceNoParentText);
  EXPECT_EQ(move_without_overwrite(rfs, dir / "A" / "U", fs::path("Q")).error().message, kMoveTargetNoParentText);
}

// Only cpython-310 caches directly in the package folder's __pycache__ are left out. Caches for
// another version or in a deeper folder are kept. A missing folder succeeds and adds nothing, and
// each kept path is prefixed with the given name.
TEST(CollectPackageFiles, LeavesOutOnlyTheInterpretersOwnCaches) {
  ScratchDir dir;
  make_tree(dir.path(), {
                            {"edge_tts/a.py", "a"},
                            {"edge_tts/__pycache__/a.cpython-310.pyc", "c"},
                            {"edge_tts/__pycache__/a.cpython-311.pyc", "c"},
                            {"edge_tts/sub/__pycache__/b.cpython-310.pyc", "c"},
                            {"edge_playback/__pycache__/u.cpython-310.pyc", "c"},
                        });
  PackageFileSet files;
  ASSERT_TRUE(collect_package_files(dir / "edge_tts", "edge_tts", files));
  ASSERT_TRUE(collect_package_files(dir / "edge_playback", "edge_playback", files));
  ASSERT_TRUE(collect_package_files(dir / "missing", "missing", files));
  EXPECT_EQ(files, (PackageFileSet{"edge_tts/__pycache__/a.cpython-311.pyc", "edge_tts/a.py",
                                   "edge_tts/sub/__pycache__/b.cpython-310.pyc"}));

  // A dist-info folder's caches are never left out.
  PackageFileSet meta;
  make_tree(dir.path(), {{"m/__pycache__/x.cpython-310.pyc", "c"}});
  ASSERT_TRUE(collect_package_files(dir / "m", "edge_tts-7.3.1.dist-info", meta));
  // With a dist-info name, even a cpython-310 cache in the top-level __pycache__ is collected.
  EXPECT_EQ(meta.size(), 1u);

  const struct {
    const char* name;
    Tree tree;
    std::string_view message;
  } refused[] = {
      {"a file in place of the folder", {{"edge_tts", "f"}}, kPackageFolderNotFolderText},
      {"a link as the folder", {{"real", kDir}, {"edge_tts", "link:real"}}, kReparsePointText},
      {"a link inside", {{"edge_tts/x.py", "link:/etc/hostname"}}, kReparsePointText},
      {"a name that is not UTF-8", {{"edge_tts/\xff.py", "x"}}, kPackageFileNameInvalidText},
  };
  for (const auto& c : refused) {
    ScratchDir case_dir;
    make_tree(case_dir.path(), c.tree);
    PackageFileSet out;
    auto collected = collect_package_files(case_dir / "edge_tts", "edge_tts", out);
    ASSERT_FALSE(collected) << c.name;
    EXPECT_EQ(collected.error().message, c.message) << c.name;
  }
}

// The map holds each kept file's contents. Any __pycache__ folder and any lower-case .pyc file
// with a stem are skipped, while B.PYC and a file named just .pyc are kept. A start that is a
// file, not a folder under the root, is refused as out of scope.
TEST(CollectSourceFiles, SkipsCachesAndRefusesLinks) {
  ScratchDir dir;
  make_tree(dir.path(), {{"src/a.py", "a"},
                         {"src/__pycache__/a.cpython-310.pyc", "c"},
                         {"src/pkg/__pycache__/x", "c"},
                         {"src/pkg/b.pyc", "c"},
                         {"src/pkg/B.PYC", "kept"},
                         {"src/.pyc", "dotfile"}});
  SourceFileMap files;
  ASSERT_TRUE(collect_source_files(dir / "src", dir / "src", files));
  EXPECT_EQ(files, (SourceFileMap{{".pyc", "dotfile"}, {"a.py", "a"}, {"pkg/B.PYC", "kept"}}));

  make_tree(dir.path(), {{"src/pkg/evil", "link:/etc"}});
  SourceFileMap linked;
  EXPECT_EQ(collect_source_files(dir / "src", dir / "src", linked).error().message, kReparsePointText);
  SourceFileMap outside;
  EXPECT_EQ(collect_source_files(dir / "src" / "pkg" / "B.PYC", dir / "src", outside).error().message,
            kSourceScopeInvalidText);
}

TEST(TreeSizeAndProtection, WholeTreesAndLinksRefused) {
  ManualWorld env;
  ScratchDir dir;
  make_tree(dir.path(), {{"t/a", "12345"}, {"t/s/b", "123"}, {"t/e", kDir}});
  // Sizes are summed over regular files only (5 + 3), and a single file gives its own size.
  EXPECT_EQ(tree_size(dir / "t").value(), 8u);
  EXPECT_EQ(tree_size(dir / "t" / "a").value(), 5u);
  RuntimeFs rfs(*env.world);
  ASSERT_TRUE(protect_tree(rfs, dir / "t"));
  for (const char* p : {"t", "t/s", "t/e"}) EXPECT_EQ(quelto::testing::mode_of(dir / p), 0700u) << p;
  for (const char* p : {"t/a", "t/s/b"}) EXPECT_EQ(quelto::testing::mode_of(dir / p), 0600u) << p;
  // One operation per entry: three folders and two files.
  EXPECT_EQ(rfs.operations(), 5u);

  make_tree(dir.path(), {{"t/s/link", "link:/etc"}});
  // Once a link is inside, both the size and the protection are refused.
  EXPECT_EQ(tree_size(dir / "t").error().message, kReparsePointText);
  EXPECT_EQ(protect_tree(rfs, dir / "t").error().message, kReparsePointText);
}

}  // namespace package_paths_test
}  // namespace quelto::app::components
