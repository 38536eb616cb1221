/*
 * Tests the remote profile document stored as remote-profiles-v2.json. It covers missing files,
 * byte-exact round trips through encode, read and write, dropping unknown members, the order in
 * which refusals are checked, the size limit on both read and write, failed atomic writes and
 * folder creation. A read that refuses a document must leave its bytes on disk. A write that fails
 * must keep the previous document and leave no extra file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/profiles/profile_document.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "base/atomic_write.h"
#include "base/os_error.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

std::string error_text(const base::Expected<model::ProfileStore, std::string>& r) {
  // Collapses a result into "ok" or its error text, so each expectation compares one string.
  return r.has_value() ? std::string("ok") : r.error();
}

// The names in `folder`, sorted.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // directory_iterator gives no defined order, hence the sort before comparing lists.
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProfileDocumentTest, MissingFileAndExistence) {
  ScratchDir dir;
  EXPECT_FALSE(remote_profiles_exist(dir.path()));
  // A missing document is a read error, not an empty store.
  EXPECT_EQ(error_text(read_remote_profiles(dir.path())), "无法读取设备场景配置");
  ASSERT_TRUE(write_remote_profiles(dir.path(), fixtures::document_of(fixtures::simple_profile())));
  EXPECT_TRUE(remote_profiles_exist(dir.path()));
}

TEST(ProfileDocumentTest, WrittenBytesReadBackAndWriteAgainTheSame) {
  ScratchDir dir;
  model::Profile p = fixtures::simple_profile();
  // A quote and a tab in the name check escaping; the search below expects them written as \" and
  // \t.
  p.scenes.push_back(fixtures::scene("app", "应用 \"引号\"\t"));
  p.scenes[1].overrides.emplace();
  (*p.scenes[1].overrides)[model::RemoteButton::ok] = {model::ButtonTrigger::long_, model::ButtonTrigger::single};
  p.rules.push_back(fixtures::rule("r", "code.exe", "", "app"));
  const model::ProfileStore doc = fixtures::document_of(p, "g10");
  ASSERT_TRUE(write_remote_profiles(dir.path(), doc));
  const std::string first = fixtures::document_bytes(dir.path());
  // Fixed layout: two-space indentation, version first, then activeModel, then profiles, and no
  // final newline.
  EXPECT_TRUE(first.starts_with("{\n  \"version\": 2,\n  \"activeModel\": \"g10\",\n  \"profiles\": {\n    \"g10\": {"));
  EXPECT_FALSE(first.ends_with("\n"));
  EXPECT_NE(first.find(R"("name": "应用 \"引号\"\t")"), std::string::npos);
  EXPECT_NE(first.find("\"overrides\": {\n            \"ok\": [\n              \"single\",\n              \"long\""),
            std::string::npos);
  auto read = read_remote_profiles(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  // Reading gives an equal store, and writing it again gives the same bytes, so encoding is stable
  // across a round trip.
  EXPECT_EQ(*read, doc);
  ASSERT_TRUE(write_remote_profiles(dir.path(), *read));
  EXPECT_EQ(fixtures::document_bytes(dir.path()), first);
  // The writer reproduces the exact encoding.
  EXPECT_EQ(encode_remote_profiles(doc).value(), first);
}

TEST(ProfileDocumentTest, UnknownMembersGoAndDefaultsAreWritten) {
  ScratchDir dir;
  ASSERT_TRUE(write_remote_profiles(dir.path(), fixtures::document_of(fixtures::simple_profile())));
  std::string text = fixtures::document_bytes(dir.path());
  // A scene without "vox" and with a member of its own.
  const std::string vox = R"(,
          "vox": {
            "single": "toggle_ai",
            "double": "open_mivora",
            "long": "none"
          })";
  // Removes the first scene's vox block and adds an unknown member in its place. Reading accepts
  // this, and rewriting drops "extra" and writes the default vox back, so the output equals a
  // fresh encoding of the untouched profile.
  const std::size_t at = text.find(vox);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, vox.size(), R"(, "extra": [1, 2])");
  write_file(dir / "remote-profiles-v2.json", text);
  auto read = read_remote_profiles(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(write_remote_profiles(dir.path(), *read));
  EXPECT_EQ(fixtures::document_bytes(dir.path()),
            encode_remote_profiles(fixtures::document_of(fixtures::simple_profile())).value());
}

TEST(ProfileDocumentTest, RefusedDocumentsInCheckOrder) {
  const std::string good = encode_remote_profiles(fixtures::document_of(fixtures::simple_profile())).value();
  // Replaces only the first occurrence; the EXPECT_NE reports when the fixture text no longer
  // holds the search string.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  model::ProfileStore five = fixtures::document_of(fixtures::simple_profile());
  // Adds t1 beside the models document_of already fills, which makes the fifth profile refused
  // below.
  five.profiles.emplace("t1", fixtures::simple_profile());
  const struct {
    std::string name;
    std::string text;
    std::string_view error;
  } cases[] = {
      {"bom", "\xEF\xBB\xBF" + good, "设备场景配置损坏，原文件已保留"},
      {"truncated", good.substr(0, good.size() - 1), "设备场景配置损坏，原文件已保留"},
      {"trailing text", good + " x", "设备场景配置损坏，原文件已保留"},
      {"unknown vox member", replaced(R"("long": "none")", R"("long": "none", "x": "")"), "设备场景配置损坏，原文件已保留"},
      {"version 1", replaced(R"("version": 2)", R"("version": 1)"), "设备场景格式版本无效"},
      {"version 3", replaced(R"("version": 2)", R"("version": 3)"), "设备场景格式版本无效"},
      {"active t1", replaced(R"("activeModel": "rc003")", R"("activeModel": "t1")"), "设备场景格式版本无效"},
      {"fifth profile", encode_remote_profiles(five).value(), "设备场景格式版本无效"},
      {"t1 for vox3", replaced(R"("vox3": )", R"("t1": )"), "缺少设备配置"},
      {"bad profile", replaced(R"("fallbackScene": "g")", R"("fallbackScene": "none")"), "当前或恢复场景不存在"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir / "remote-profiles-v2.json", c.text);
    EXPECT_EQ(error_text(read_remote_profiles(dir.path())), c.error) << c.name;
    // Every refusal leaves the file unchanged, as the corruption message itself promises.
    EXPECT_EQ(fixtures::document_bytes(dir.path()), c.text) << c.name;
  }
}

TEST(ProfileDocumentTest, SizeLimitOnReadAndWrite) {
  ScratchDir dir;
  const std::string good = encode_remote_profiles(fixtures::document_of(fixtures::simple_profile())).value();
  // Trailing spaces pad the document to exactly the limit; it still reads, and one more byte is
  // refused.
  std::string exact = good + std::string(kMaxProfileDocumentBytes - good.size(), ' ');
  write_file(dir / "remote-profiles-v2.json", exact);
  EXPECT_EQ(error_text(read_remote_profiles(dir.path())), "ok");
  write_file(dir / "remote-profiles-v2.json", exact + " ");
  EXPECT_EQ(error_text(read_remote_profiles(dir.path())), "设备场景配置过大");

  // An encoding over the limit touches no file.
  ScratchDir out;
  model::Profile big = fixtures::simple_profile();
  // document_of copies this profile once per model, so the repeated name pushes the encoding past
  // the limit.
  big.scenes[0].name = std::string(kMaxProfileDocumentBytes / 4, 'x');
  auto written = write_remote_profiles(out.path(), fixtures::document_of(big));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "设备场景配置过大");
  // The size check runs before any file, temporary or final, is created in the folder.
  EXPECT_TRUE(entries_of(out.path()).empty());
}

TEST(ProfileDocumentTest, FailedWriteKeepsTheOldDocumentAndLeavesNothingBehind) {
  ScratchDir dir;
  const model::ProfileStore old_doc = fixtures::document_of(fixtures::simple_profile());
  ASSERT_TRUE(write_remote_profiles(dir.path(), old_doc));
  const std::string old_bytes = fixtures::document_bytes(dir.path());
  model::ProfileStore new_doc = old_doc;
  new_doc.active_model = "g10";
  {
    // Makes the atomic write to this path fail with EACCES; the error text is the system message
    // followed by the code in parentheses.
    const base::ScopedAtomicWriteFailureForTests refused(dir / "remote-profiles-v2.json", EACCES);
    auto written = write_remote_profiles(dir.path(), new_doc);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), base::os_error_text(EACCES) + " (os error 5)");
  }
  {
    // Every rename fails with EXDEV; only the prefix is checked because the trailing number is not
    // pinned here.
    const base::ScopedRenameHookForTests rename_fails([](const auto&, const auto&) { return EXDEV; });
    auto written = write_remote_profiles(dir.path(), new_doc);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(base::os_error_text(EXDEV) + " (os error ")) << written.error();
  }
  EXPECT_EQ(fixtures::document_bytes(dir.path()), old_bytes);
  // After both failures the folder holds only the original document, with no temporary left
  // behind.
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"remote-profiles-v2.json"});
  ASSERT_TRUE(write_remote_profiles(dir.path(), new_doc));
  EXPECT_EQ(read_remote_profiles(dir.path())->active_model, "g10");
}

TEST(ProfileDocumentTest, MissingFolderIsCreated) {
  ScratchDir dir;
  ASSERT_TRUE(write_remote_profiles(dir / "a" / "b", fixtures::document_of(fixtures::simple_profile())));
  EXPECT_TRUE(remote_profiles_exist(dir / "a" / "b"));
  // Missing parent folders are created, and the document is readable and writable only by its
  // owner.
  EXPECT_EQ(quelto::testing::mode_of(dir / "a" / "b" / "remote-profiles-v2.json") & 0777u, 0600u);
}

}  // namespace
}  // namespace quelto::app::profiles
