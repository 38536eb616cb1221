/*
 * Tests for the source tree helpers path_exists_without_link, copy_source_tree and
 * remove_source_tree. Each test works in a fresh ScratchDir, built with make_tree and checked with
 * read_tree, which reports links as links rather than following them. A link met anywhere is
 * refused with a fixed text and code 0. Missing or already-existing paths come back as system
 * errors whose text ends in "(os error N)" with N the code.
 */
#include "app/components/source_tree.h"

#include <gtest/gtest.h>

#include "app/components/runtime_fs.h"
#include "app/components/tests/source_tree_fixture.h"
#include "base/os_error.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace source_tree_test {

namespace fs = std::filesystem;
using quelto::testing::mode_of;
using quelto::testing::ScratchDir;
using source_fixture::kDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// Runs copy_source_tree through a fresh RuntimeFs for tests that only look at the result.
base::Result<void> copy_tree(const fs::path& source, const fs::path& destination) {
  RuntimeFs seam;
  return copy_source_tree(source, destination, seam);
}

TEST(PathExistsWithoutLink, EachKindOfEntry) {
  ScratchDir dir;
  make_tree(dir.path(), {{"file", "x"}, {"folder", kDir}, {"to-file", "link:file"}, {"to-folder", "link:folder"},
                         {"dangling", "link:nowhere"}});
  // Files and folders exist. A missing path, or a path under a file, is reported as absent rather
  // than as an error.
  for (const char* name : {"file", "folder"}) EXPECT_EQ(path_exists_without_link(dir / name).value(), true) << name;
  for (const char* name : {"missing", "missing/x", "file/x"}) {
    EXPECT_EQ(path_exists_without_link(dir / name).value(), false) << name;
  }
  // Any link is an error, whether it points to a file, a folder or nowhere.
  for (const char* name : {"to-file", "to-folder", "dangling"}) {
    auto r = path_exists_without_link(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "岚宝源码目录含有链接") << name;
  }
}

TEST(CopySourceTree, CopiesAllButCompiledCaches) {
  ScratchDir dir;
  // Kept: ".pyc" has no extension as a dot-file, ".PYC" differs in case, ".pyc.txt" ends in
  // ".txt", and "__pycache__.py" is a module rather than the cache folder.
  const Tree kept = {
      {".mivora-patch-revision", "3"},
      {".pyc", "only a dot"},
      {"main.py", "print(1)\n"},
      {"core", kDir},
      {"core/a.py", "a"},
      {"core/a.PYC", "case counts"},
      {"core/a.pyc.txt", "not a cache"},
      {"core/empty", kDir},
      {"core/__pycache__.py", "a module"},
      {"data.bin", std::string("\0\x01\xff", 3)},
  };
  Tree all = kept;
  // Left out: ".pyc" files and __pycache__ folders at any depth. The link inside a cache folder is
  // never visited, so it does not fail the copy.
  all.insert({{"core/a.pyc", "cache"},
              {"..pyc", "cache"},  // its extension is "pyc"
              {"__pycache__", kDir},
              {"__pycache__/main.cpython-311.pyc", "cache"},
              {"core/__pycache__", kDir},
              {"core/__pycache__/link", "link:/"}});  // never looked at
  make_tree(dir / "src", all);

  auto copied = copy_tree(dir / "src", dir / "next");
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(read_tree(dir / "next"), kept);
  EXPECT_EQ(read_tree(dir / "src"), all) << "the source is untouched";
  // The copy's folders get 0700 and its files 0600.
  EXPECT_EQ(mode_of(dir / "next"), 0700u);
  EXPECT_EQ(mode_of(dir / "next/core"), 0700u);
  EXPECT_EQ(mode_of(dir / "next/core/a.py"), 0600u);
}

TEST(CopySourceTree, RefusedSourcesAndDestinations) {
  ScratchDir dir;
  make_tree(dir / "src", {{"a.py", "a"}});
  make_tree(dir.path(), {{"file", "x"}, {"src-link", "link:src"}, {"taken", kDir}});

  // An empty message means the error is the system's text, checked only by its ending.
  const struct {
    const char* source;
    const char* destination;
    std::string message;  // or the start of the system's text
    std::uint32_t code;
  } cases[] = {
      {"src-link", "out1", "岚宝源码目录含有链接", 0},
      {"file", "out2", "找不到岚宝源码目录", 0},
      {"missing", "out3", "", base::kErrorFileNotFound},
      {"src", "taken", "", base::kErrorAlreadyExists},
      {"src", "no-parent/out", "", base::kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    auto r = copy_tree(dir / c.source, dir / c.destination);
    ASSERT_FALSE(r) << c.source << " -> " << c.destination;
    EXPECT_EQ(r.error().code, c.code) << c.source;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    } else {
      EXPECT_TRUE(r.error().message.ends_with("(os error " + std::to_string(c.code) + ")")) << r.error().message;
    }
  }
  // Refused sources create no destination, and an existing destination is not written into.
  EXPECT_FALSE(fs::exists(dir / "out1"));
  EXPECT_FALSE(fs::exists(dir / "out2"));
  EXPECT_EQ(read_tree(dir / "taken"), Tree{}) << "an existing destination is left alone";
}

TEST(CopySourceTree, LinkInsideIsRefused) {
  // A link at any depth, whether to a file, a folder or nowhere, fails the whole copy with code 0.
  for (const Tree& planted : {Tree{{"deep/er/link.py", "link:/etc/hostname"}}, Tree{{"deep/lib", "link:/etc"}},
                              Tree{{"deep/dangling", "link:nowhere"}}}) {
    ScratchDir dir;
    make_tree(dir / "src", {{"a.py", "a"}, {"deep/er/b.py", "b"}});
    make_tree(dir / "src", planted);
    auto r = copy_tree(dir / "src", dir / "next");
    ASSERT_FALSE(r) << planted.begin()->first;
    EXPECT_EQ(r.error().message, "岚宝源码目录含有链接");
    EXPECT_EQ(r.error().code, 0u);
  }
}

TEST(RemoveSourceTree, LinksAreRemovedNotEntered) {
  ScratchDir dir;
  const Tree outside = {{"keep.txt", "mine"}, {"sub", kDir}, {"sub/keep.py", "mine too"}};
  make_tree(dir / "outside", outside);
  make_tree(dir / "tree", {{"a.py", "a"},
                           {"lib", "link:" + (dir / "outside").string()},
                           {"deep/more/lib", "link:" + (dir / "outside/sub").string()},
                           {"deep/more/file", "link:" + (dir / "outside/keep.txt").string()}});
  // Links inside the tree are deleted rather than followed, so every entry outside is kept.
  ASSERT_TRUE(remove_source_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_tree(dir / "outside"), outside);

  // A link given itself goes, its target stays.
  fs::create_symlink(dir / "outside", dir / "top-link");
  ASSERT_TRUE(remove_source_tree(dir / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_EQ(read_tree(dir / "outside"), outside);

  // Removing a path that never existed succeeds.
  EXPECT_TRUE(remove_source_tree(dir / "never-was"));
}

}  // namespace source_tree_test
}  // namespace quelto::app::components
