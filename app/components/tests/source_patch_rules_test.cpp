/*
 * Table tests for three source-patch rules. The first is which relative paths a patch may name,
 * judged by both validators. The second is how the revision record's text parses to an unsigned
 * 64-bit number. The third is how read_patch_revision treats a missing, bad, linked or
 * folder-shaped record. A missing record or a missing folder reads as revision 0. Any other fault
 * is an error, with the record's own message for text or a folder, the link message for a link,
 * and a different error for text that is not valid UTF-8.
 */
#include "app/components/source_patch_rules.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace source_patch_rules_test {

namespace fs = std::filesystem;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

TEST(PatchPath, Rule) {
  // The length limit counts the whole path: 197 letters plus ".py" make 200 and pass, while 198
  // plus ".py" make 201 and fail.
  const std::string py200 = std::string(197, 'a') + ".py";
  const std::string py201 = std::string(198, 'a') + ".py";
  ASSERT_EQ(py200.size(), 200u);
  // As the cases show, names may mix case but the extension must be lowercase .py, with a single
  // dot. The one non-.py file allowed is that exact json path. Device names such as con, nul, prn,
  // aux and com or lpt with one digit are refused in any case and in any segment, and so is a
  // __pycache__ segment.
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"utils/official_binding_public.json", true},
      {"Core/Main_2.py", true},
      {"a_1/B2.py", true},
      {"com10.py", true},
      {"lpt.py", true},
      {"x.py", true},
      {py200, true},
      {py201, false},
      {"a.b.py", false},
      {"A.PY", false},
      {"x.PY", false},
      {"x.pyw", false},
      {"x.py ", false},
      {"/x.py", false},
      {"a//x.py", false},
      {"a/x.py/", false},
      {"a/../b.py", false},
      {"./a.py", false},
      {"a\\b.py", false},
      {"C:/a.py", false},
      {"a b.py", false},
      {"\xc3\xa9.py", false},
      {".py", false},
      {"py", false},
      {"", false},
      {"utils/other.json", false},
      {"Utils/official_binding_public.json", false},
      {"utils/official_binding_public.JSON", false},
      {"con.py", false},
      {"Con.py", false},
      {"aux.py", false},
      {"NUL.py", false},
      {"prn/x.py", false},
      {"lpt1.py", false},
      {"lib/Com1.py", false},
      {"COM9/x.py", false},
      {"__pycache__/x.py", false},
      {"a/__PyCache__/x.py", false},
      {"__pycache__.py", false},
      {"_pycache_.py", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_patch_path(c.path), c.valid) << c.path;
    // validate_patch_path returns the same path when it is valid and nullopt otherwise, always
    // agreeing with is_valid_patch_path.
    EXPECT_EQ(validate_patch_path(c.path), c.valid ? std::optional<std::string>(c.path) : std::nullopt) << c.path;
  }
}

TEST(PatchRevision, RecordText) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> revision;
  } cases[] = {
      {"12", 12},
      {" 12 \r\n", 12},
      {"\t+12\n", 12},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"\xe3\x80\x80" "5", 5},  // an ideographic space is white space too
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_patch_revision(c.text), c.revision) << c.text;
}

TEST(PatchRevision, ReadFromSourceFolder) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  fs::create_directory(src);
  const fs::path record = src / ".mivora-patch-revision";

  // A missing record and a missing folder both read as revision 0, not as errors.
  EXPECT_EQ(read_patch_revision(src).value(), 0u) << "no record";
  EXPECT_EQ(read_patch_revision(dir / "absent").value(), 0u) << "no folder";

  write_file(record, " 12 \n");
  EXPECT_EQ(read_patch_revision(src).value(), 12u);
  write_file(record, "+12");
  EXPECT_EQ(read_patch_revision(src).value(), 12u);
  for (const char* bad : {"-1", "12a", ""}) {
    write_file(record, bad);
    auto r = read_patch_revision(src);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "岚宝更新版本记录无效") << bad;
  }

  // A byte that is not valid UTF-8 gives a different error from the record's own message, so bad
  // text encoding stays apart from a bad number.
  write_file(record, "1\xff");
  auto not_text = read_patch_revision(src);
  ASSERT_FALSE(not_text);
  EXPECT_NE(not_text.error().message, "岚宝更新版本记录无效");

  // A link is refused even when it leads to a valid record.
  write_file(dir / "elsewhere", "40");
  fs::remove(record);
  fs::create_symlink(dir / "elsewhere", record);
  auto linked = read_patch_revision(src);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "岚宝源码目录含有链接");

  // A folder at the record is no record: refused with the record's own text, not the OS's.
  fs::remove(record);
  fs::create_directory(record);
  auto folder = read_patch_revision(src);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "岚宝更新版本记录无效");
}

}  // namespace source_patch_rules_test
}  // namespace quelto::app::components
