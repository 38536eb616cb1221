/*
 * Checks that PrivateCopy::create makes a new folder under the given parent, with a name that
 * starts with the given prefix. The folder holds the listed files byte for byte. Folders get mode
 * 0700 and files get 0600, and the folder is removed when its object goes. A second test shows
 * that a bad relative path or a repeated file makes the whole call fail and leaves the parent
 * empty.
 */
#include "base/private_copy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "test-support/scratch_dir.h"

namespace quelto::base {
namespace {

namespace fs = std::filesystem;
using quelto::testing::mode_of;
using quelto::testing::read_file;

TEST(PrivateCopy, HoldsExactlyTheGivenBytesForTheOwnerOnlyAndGoesWithItsObject) {
  quelto::testing::ScratchDir dir;
  // The explicit length keeps the embedded NUL and the 0xFF byte, so the test shows files are
  // written as raw bytes and not cut at a NUL.
  const std::string binary("a\0b\xFF", 4);
  const std::vector<PrivateCopy::File> files = {
      {"top.txt", "top"}, {"sub/inner/one.py", binary}, {"sub/two.py", ""}};
  fs::path root;
  {
    auto copy = PrivateCopy::create(dir.path(), "copy-", files);
    ASSERT_TRUE(copy) << copy.error().message;
    root = copy->root();
    EXPECT_EQ(root.parent_path(), dir.path());
    EXPECT_TRUE(root.filename().string().starts_with("copy-"));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "sub"), 0700u);
    EXPECT_EQ(mode_of(root / "sub/inner"), 0700u);
    for (const auto& f : files) {
      EXPECT_EQ(read_file(root / f.relative), f.bytes) << f.relative;
      EXPECT_EQ(mode_of(root / f.relative), 0600u) << f.relative;
    }
    // After the move, the new object reports the same root, and the folder is still gone once the
    // block ends.
    PrivateCopy moved = std::move(*copy);
    EXPECT_EQ(moved.root(), root);
  }
  EXPECT_FALSE(fs::exists(root));

  auto kept = PrivateCopy::create(dir.path(), "kept-", files);
  ASSERT_TRUE(kept);
  const fs::path kept_root = kept->root();
  kept->release();
  kept = PrivateCopy::create(dir.path(), "other-", {});
  EXPECT_TRUE(fs::exists(kept_root / "top.txt"));
}

TEST(PrivateCopy, RefusesPathsLeavingTheFolderAndLeavesNothingBehind) {
  quelto::testing::ScratchDir dir;
  for (std::string bad : {"", "/etc/x", "a/../../x", "..", "a//b", "./a", "a/"}) {
    const std::vector<PrivateCopy::File> files = {{"fine.txt", "x"}, {bad, "y"}};
    auto copy = PrivateCopy::create(dir.path(), "copy-", files);
    EXPECT_FALSE(copy) << bad;
  }
  // The same file twice is not overwritten.
  const std::vector<PrivateCopy::File> twice = {{"a", "1"}, {"a", "2"}};
  EXPECT_FALSE(PrivateCopy::create(dir.path(), "copy-", twice));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A parent folder that does not exist also makes create fail.
  EXPECT_FALSE(PrivateCopy::create(dir / "missing", "copy-", {}));
}

}  // namespace
}  // namespace quelto::base
