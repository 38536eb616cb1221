/*
 * Tests for apply_assistant_update_package and recover_assistant_folders. Each test builds an app
 * folder holding a src tree, stages a patch through the fixture's RuntimeFs seam and a
 * FakeRecovery, and then compares the folders with read_tree. A successful staging must leave src
 * unchanged, put the patched copy in the transaction folder's next tree and make no recovery call.
 * A refused patch must also leave src unchanged, call the recovery once and leave no transaction
 * folder. Recorded operations build up across a test's stagings on the one seam, so recording must
 * be switched on before the staging whose operations are counted.
 */
#include "app/components/source_staging.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/base64.h"
#include "app/components/file_record.h"
#include "app/components/tests/source_tree_fixture.h"
#include "base/os_error.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace source_staging_test {

namespace fs = std::filesystem;
using quelto::model::source_patch::FileChange;
using quelto::model::source_patch::Patch;
using quelto::testing::ScratchDir;
using source_fixture::kDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// Stands in for the fixed runtime's recovery: counts its calls and answers as told.
class FakeRecovery final : public FixedRuntimeRecovery {
 public:
  // Keeps every root it is asked for, even when it then fails, so tests can count calls and see
  // which folder was passed. A failure carries code 0 and the fixed text that
  // RecoverAssistantFolders checks.
  base::Result<void> recover_fixed_runtime(const fs::path& root) override {
    roots.push_back(root);
    if (fails) return base::fail(0, "recovery failed");
    return {};
  }
  std::vector<fs::path> roots;
  bool fails = false;
};

// Both the digest and the Base64 data come from `content`, so the change always passes the format
// and digest checks. `before` lists the accepted prior states: a digest for each file state, and
// nullopt for a file that does not exist.
FileChange change(std::string path, std::string content, std::vector<std::optional<std::string>> before) {
  return FileChange{std::move(path), std::move(before), base::sha256_hex(content), base::encode_base64(content)};
}

std::optional<std::string> digest(std::string_view content) { return base::sha256_hex(content); }

// The default revision 5 is above the stored revision 4. The staged revision file takes the
// patch's number, for example 12 in the first test.
Patch patch_of(std::vector<FileChange> files, std::uint64_t revision = 5) {
  return Patch{1, "family", revision, std::move(files)};
}

// src as each test starts: a __pycache__ file that the copy leaves out, and a revision file
// holding 4.
const Tree kSources = {{"src/main.py", "main v1"},
                       {"src/core", kDir},
                       {"src/core/a.py", "a v1"},
                       {"src/core/__pycache__/a.cpython-311.pyc", "cache"},
                       {"src/.mivora-patch-revision", "4"}};

class SourceStaging : public ::testing::Test {
 protected:
  void SetUp() override { make_tree(root(), kSources); }
  fs::path root() const { return dir_ / "app"; }
  // The staged tree. Its parent is the transaction folder that a refusal or a recovery is expected
  // to remove.
  fs::path next() const { return root() / ".mivora-src-update/next"; }
  Tree src() const { return read_tree(root() / "src"); }

  base::Expected<void, std::string> stage(Patch patch) {
    return apply_assistant_update_package(root(), std::move(patch), recovery_, seam_);
  }

  // How many operations of `op` on `path` the stagings so far asked for.
  std::size_t count(RuntimeFsOp op, const fs::path& path) const {
    std::size_t n = 0;
    for (const RuntimeFsRecord& r : seam_.recorded()) n += r.op == op && r.path == path;
    return n;
  }

  // A staging that must fail with `message`, leave `src` as it was and, after the recovery,
  // no transaction folder.
  void expect_refused(Patch patch, const std::string& message) {
    const Tree before = src();
    const std::size_t recoveries = recovery_.roots.size();
    auto r = stage(std::move(patch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(src(), before);
    // Exactly one more recovery call than before this staging.
    EXPECT_EQ(recovery_.roots.size(), recoveries + 1);
    // symlink_status makes a dangling link left at that name still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".mivora-src-update")));
  }

  ScratchDir dir_;
  FakeRecovery recovery_;
  RuntimeFs seam_;
};

TEST_F(SourceStaging, StagesTheNewTreeBesideAnUntouchedSrc) {
  const Tree before = src();
  // Covers each kind of `before`: a matching digest; nullopt for a new file in an existing folder;
  // a non-matching digest plus nullopt for a file under two new folders; and nullopt for a file in
  // a new top-level folder.
  auto r = stage(patch_of({change("main.py", "main v2", {digest("main v1")}),
                           change("core/new.py", "new", {std::nullopt}),
                           change("pkg/deep/b.py", "b", {digest("other"), std::nullopt}),
                           change("utils/official_binding_public.json", "{}", {std::nullopt})},
                          12));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(src(), before);
  // The copy has dropped __pycache__, and the revision file holds 12.
  EXPECT_EQ(read_tree(next()), (Tree{{".mivora-patch-revision", "12"},
                                     {"core", kDir},
                                     {"core/a.py", "a v1"},
                                     {"core/new.py", "new"},
                                     {"main.py", "main v2"},
                                     {"pkg", kDir},
                                     {"pkg/deep", kDir},
                                     {"pkg/deep/b.py", "b"},
                                     {"utils", kDir},
                                     {"utils/official_binding_public.json", "{}"}}));
  // Staging makes only next inside the transaction folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root() / ".mivora-src-update")) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"next"});
  EXPECT_TRUE(recovery_.roots.empty()) << "no recovery after a success";
  // New files get 0600 and new folders 0700.
  EXPECT_EQ(quelto::testing::mode_of(next() / "pkg/deep/b.py"), 0600u);
  EXPECT_EQ(quelto::testing::mode_of(next() / "pkg/deep"), 0700u);
}

TEST_F(SourceStaging, AlreadyCurrentFileIsNotRewritten) {
  // a.py already holds the patched content, so the empty `before` list, which accepts nothing on
  // its own, is never consulted.
  make_tree(root(), {{"src/core/a.py", "a v2"}});
  seam_.record_operations(true);
  // Current content wins over `before`, even an empty one.
  auto r = stage(patch_of({change("core/a.py", "a v2", {})}));
  ASSERT_TRUE(r) << r.error();
  // The one write is the copy's; the patch step neither writes the file again nor removes it.
  EXPECT_EQ(count(RuntimeFsOp::write_new_file, next() / "core/a.py"), 1u) << "written again after the copy";
  EXPECT_EQ(count(RuntimeFsOp::remove_file, next() / "core/a.py"), 0u);
  EXPECT_EQ(quelto::testing::read_file(next() / "core/a.py"), "a v2");
  // The revision file is still rewritten with the patch's revision 5.
  EXPECT_EQ(quelto::testing::read_file(next() / ".mivora-patch-revision"), "5");
}

TEST_F(SourceStaging, WriteFailureIsItsDisplayText) {
  // Something appears where the patched file is to be made, after the copy made it once.
  int writes = 0;
  // The first write to next/main.py is the copy's. At the second, the patch's, a folder is created
  // at that path so the patched write fails.
  seam_.set_observer([&](std::uint64_t, const RuntimeFsRecord& op) {
    if (op.op == RuntimeFsOp::write_new_file && op.path == next() / "main.py" && ++writes == 2) {
      fs::create_directory(op.path);
    }
  });
  const Tree before = src();
  auto r = stage(patch_of({change("main.py", "main v2", {digest("main v1")})}));
  ASSERT_FALSE(r);
  // The error is the system's text, ending in the OS error code in parentheses.
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  EXPECT_EQ(src(), before);
  // The transaction folder is gone even though the fake recovery removes nothing.
  EXPECT_FALSE(fs::exists(root() / ".mivora-src-update"));
}

TEST_F(SourceStaging, RefusedPatches) {
  // Each case names what is wrong with it. The messages group the cases: path rules, paths equal
  // apart from letter case, malformed Base64, a digest mismatch, and a local file that no `before`
  // entry matches.
  const struct {
    const char* why;
    std::vector<FileChange> files;
    std::string message;
  } cases[] = {
      {"bad path", {change("ok.py", "x", {std::nullopt}), change("../x.py", "x", {std::nullopt})},
       "岚宝更新包包含无效文件路径"},
      {"dotted folder", {change("a.b/x.py", "x", {std::nullopt})}, "岚宝更新包包含无效文件路径"},
      {"device name", {change("Con.py", "x", {std::nullopt})}, "岚宝更新包包含无效文件路径"},
      {"same path in another case",
       {change("x.py", "x", {std::nullopt}), change("X.py", "y", {std::nullopt})},
       "岚宝更新包包含重复文件"},
      {"same folder in another case",
       {change("mcp/Tools/x.py", "x", {std::nullopt}), change("mcp/tools/X.py", "y", {std::nullopt})},
       "岚宝更新包包含重复文件"},
      {"data not Base64", {FileChange{"x.py", {std::nullopt}, base::sha256_hex("x"), "eA"}}, "岚宝更新文件格式无效"},
      {"data with a line break", {FileChange{"x.py", {std::nullopt}, base::sha256_hex("xyz"), "eH\nl6"}},
       "岚宝更新文件格式无效"},
      {"empty data with the empty digest", {FileChange{"x.py", {std::nullopt}, base::sha256_hex(""), ""}},
       "岚宝更新文件校验失败"},
      {"digest of other content", {FileChange{"x.py", {std::nullopt}, base::sha256_hex("y"), base::encode_base64("x")}},
       "岚宝更新文件校验失败"},
      {"upper-case digest",
       {FileChange{"x.py", {std::nullopt}, [] {
                     // A digest that differs only in letter case is refused, so digests compare as
                     // exact text.
                     std::string d = base::sha256_hex("x");
                     for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                     return d;
                   }(),
                   base::encode_base64("x")}},
       "岚宝更新文件校验失败"},
      {"local file in an unlisted state", {change("main.py", "main v2", {digest("main v0")})},
       "岚宝文件 main.py 与官方基线不同，已保留本机文件"},
      {"null does not accept an existing file", {change("main.py", "main v2", {std::nullopt})},
       "岚宝文件 main.py 与官方基线不同，已保留本机文件"},
      {"an empty before accepts nothing", {change("fresh.py", "x", {})},
       "岚宝文件 fresh.py 与官方基线不同，已保留本机文件"},
      {"an upper-case before never matches",
       {change("main.py", "main v2", {[] {
                 std::string d = base::sha256_hex("main v1");
                 for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return d;
               }()})},
       "岚宝文件 main.py 与官方基线不同，已保留本机文件"},
      {"a later entry fails after earlier ones were written",
       {change("main.py", "main v2", {digest("main v1")}), change("core/a.py", "a v2", {digest("a v0")})},
       "岚宝文件 core/a.py 与官方基线不同，已保留本机文件"},
  };
  // Every case runs on the src left by the one before it, which expect_refused has just checked is
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expect_refused(patch_of(c.files), c.message);
  }
}

TEST_F(SourceStaging, FolderAtTargetFailsWithTheSystemText) {
  // A folder stands where the new file pkg.py is to be written, so the write fails with the
  // system's text for error 5.
  make_tree(root(), {{"src/pkg.py", kDir}});
  const Tree before = src();
  auto r = stage(patch_of({change("pkg.py", "x", {std::nullopt})}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("(os error 5)")) << r.error();
  EXPECT_EQ(src(), before);
}

TEST_F(SourceStaging, ExistingTransactionFolderIsRefusedAndKept) {
  // A leftover transaction folder makes staging fail with the already-exists text. Nothing is
  // reused or removed, and no recovery runs.
  make_tree(root(), {{".mivora-src-update/old/main.py", "older"}});
  const Tree before = read_tree(root());
  auto r = stage(patch_of({change("main.py", "main v2", {digest("main v1")})}));
  ASSERT_FALSE(r);
  const base::Error exists = base::os_error_from_errno(EEXIST);
  EXPECT_EQ(r.error(), base::os_error_message(exists));
  EXPECT_EQ(read_tree(root()), before);
  EXPECT_TRUE(recovery_.roots.empty()) << "nothing is cleaned up";
}

TEST_F(SourceStaging, MissingRootIsTheSystemText) {
  // The call without a seam argument. A missing root gives the file-not-found text, and recovery
  // is not called.
  auto r = apply_assistant_update_package(dir_ / "absent", patch_of({change("x.py", "x", {std::nullopt})}), recovery_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::os_error_message(base::os_error_from_errno(ENOENT)));
  EXPECT_TRUE(recovery_.roots.empty());
}

TEST_F(SourceStaging, LinkInsideSrcIsRefused) {
  make_tree(dir_ / "outside", {{"x.py", "x"}});
  // A link inside src points to a folder outside it. The outside folder must come through
  // unchanged, so neither the copy nor the clean-up followed the link.
  make_tree(root(), {{"src/core/lib", "link:" + (dir_ / "outside").string()}});
  expect_refused(patch_of({change("main.py", "main v2", {digest("main v1")})}), "岚宝源码目录含有链接");
  EXPECT_EQ(read_tree(dir_ / "outside"), (Tree{{"x.py", "x"}}));
}

TEST_F(SourceStaging, SrcThatIsNoFolder) {
  // src is replaced by a plain file.
  fs::remove_all(root() / "src");
  quelto::testing::write_file(root() / "src", "a file");
  expect_refused(patch_of({change("x.py", "x", {std::nullopt})}), "找不到岚宝源码目录");
}

TEST_F(SourceStaging, FailedRecoveryLeavesTheFolderForTheNextResolution) {
  recovery_.fails = true;
  // A refused patch whose recovery then fails keeps its next tree, and the recovery was asked
  // exactly once, with the app root.
  auto r = stage(patch_of({change("main.py", "main v2", {digest("main v0")})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "岚宝文件 main.py 与官方基线不同，已保留本机文件");
  EXPECT_TRUE(fs::is_directory(root() / ".mivora-src-update/next"));
  EXPECT_EQ(recovery_.roots, std::vector<fs::path>{root()});
}

TEST_F(SourceStaging, RecoverAssistantFolders) {
  make_tree(root(), {{".mivora-src-update/next/main.py", "staged"}});
  recovery_.fails = true;
  // The first call fails with the fake recovery's text and leaves the transaction folder. The
  // second succeeds and removes it, making two recovery calls in all.
  auto failed = recover_assistant_folders(root(), recovery_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "recovery failed");
  EXPECT_TRUE(fs::exists(root() / ".mivora-src-update")) << "nothing resolved after a failed recovery";

  recovery_.fails = false;
  ASSERT_TRUE(recover_assistant_folders(root(), recovery_));
  EXPECT_FALSE(fs::exists(root() / ".mivora-src-update"));
  EXPECT_EQ(src(), read_tree(root() / "src"));
  EXPECT_EQ(recovery_.roots.size(), 2u);
}

TEST(FixedRuntimeRecovery, ThisBuildsRecoversNothingWhenNoTransactionIsOpen) {
  ScratchDir dir;
  fs::create_directories(dir / "radezer" / "app");
  // On an app folder with no transaction, the build's real recovery returns success and leaves the
  // scratch tree exactly as made.
  EXPECT_TRUE(current_fixed_runtime_recovery().recover_fixed_runtime(dir / "radezer" / "app"));
  EXPECT_EQ(read_tree(dir.path()), (Tree{{"radezer", kDir}, {"radezer/app", kDir}}));
}

}  // namespace source_staging_test
}  // namespace quelto::app::components
