/*
 * Tests the configuration import and export: first the JSON check with its size limit and
 * byte-order-mark rules, then whole runs through a file dialog that the fixture replaces with a
 * scripted answer. Each run is finished the way its command finishes it, so a test sees both the
 * returned text and the one diagnostic line each run logs. An import answers the file's text
 * encoded as a JSON string, and a cancelled import answers null. An export answers true when
 * written and false when cancelled.
 */
#include "app/settings/configuration_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/settings/tests/settings_test_support.h"
#include "base/json/writer.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The UTF-8 byte-order mark. The cases show that any number of leading marks are skipped, but a
// mark after whitespace is not.
const std::string kBom = "\xEF\xBB\xBF";

// An object of exactly `size` bytes.
std::string object_of_size(std::size_t size) { return "{" + std::string(size - 2, ' ') + "}"; }

// Size is judged first: one byte over the limit fails with the size text, although the text is a
// valid object. The other failures are not-JSON (empty, marks only, trailing data, a form feed, a
// trailing comma, a late mark, a UTF-16 mark) and valid JSON that is not an object.
TEST(CheckConfigurationFileJson, AcceptsOneObjectOfAtMostTwoMegabytes) {
  struct Case {
    std::string text;
    const char* failure;  // null: passes
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"a":1,"a":2})", nullptr},  // duplicate keys are not examined
      {"{}  \r\n\t ", nullptr},
      {kBom + "{}", nullptr},
      {kBom + kBom + kBom + R"({"b":[]})", nullptr},
      {object_of_size(kMaxConfigurationFileBytes), nullptr},
      {object_of_size(kMaxConfigurationFileBytes + 1), "配置文件不能超过 2 MB"},
      {"", "配置文件不是有效的 JSON"},
      {kBom + kBom, "配置文件不是有效的 JSON"},
      {" \n\t", "配置文件不是有效的 JSON"},
      {"{} x", "配置文件不是有效的 JSON"},
      {"{}\f", "配置文件不是有效的 JSON"},
      {"{\"a\":1,}", "配置文件不是有效的 JSON"},
      {" " + kBom + "{}", "配置文件不是有效的 JSON"},  // a mark after whitespace is no mark
      {"\xFF\xFE{}", "配置文件不是有效的 JSON"},
      {"[]", "配置文件格式不正确"},
      {"\"x\"", "配置文件格式不正确"},
      {"1", "配置文件格式不正确"},
      {"true", "配置文件格式不正确"},
      {"null", "配置文件格式不正确"},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes label a case, so the 2 MB texts do not flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto checked = check_configuration_file_json(c.text);
    if (c.failure == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // ASSERT rather than EXPECT, so error() is read only on a failure.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.failure);
    }
  }
}

// Builds the expected import result: the whole file text as one JSON string literal, with quotes
// and escapes, in the form the import answers it.
std::string json_string(const std::string& text) {
  base::json::Writer w;
  w.string(text);
  return std::move(w).finish().value();
}

class ConfigurationFilesTest : public ::testing::Test {
 protected:
  ConfigurationFilesTest() {
    // Stands in for the file dialog: it records whether a save dialog was asked for and answers
    // whatever choose() or next_ last set.
    deps_.pick_path = [this](bool save) {
      saves_.push_back(save);
      return next_;
    };
  }

  // The import as its command runs it: the task, then the last step.
  base::Expected<std::string, std::string> import_file() {
    return finish_configuration_import(read_configuration_file(deps_), log_.get());
  }
  base::Expected<std::string, std::string> export_file(std::string text) {
    return finish_configuration_export(write_configuration_file(std::move(text), deps_), log_.get());
  }

  void choose(const fs::path& path) { next_ = FileDialogOutcome::chosen(path.string()); }

  std::vector<std::string> log_lines() const { return log_.messages(); }

  ScratchDir dir_;
  // Members initialise in declaration order, so dir_ exists before the log file inside it is
  // opened.
  CapturedLog log_{dir_ / "diag.log"};
  // Starts as a cancel, so a test that never calls choose() sees a cancelled dialog.
  FileDialogOutcome next_ = FileDialogOutcome::cancelled();
  std::vector<bool> saves_;  // the save flag of each dialog shown
  ConfigurationFileDeps deps_;
};

TEST_F(ConfigurationFilesTest, ImportReturnsTheFileTextUnchanged) {
  const std::string texts[] = {
      "{\n  \"sections\": {\"a\": \"岚咏\"}\n}",
      kBom + kBom + "{}",
      object_of_size(kMaxConfigurationFileBytes),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    write_file(dir_ / "backup.json", text);
    choose(dir_ / "backup.json");
    auto result = import_file();
    ASSERT_TRUE(result) << result.error();
    // The text comes back byte for byte, so both leading marks of the second text appear inside
    // the returned string.
    EXPECT_EQ(*result, json_string(text));
  }
  // Every import asked for an open dialog, never a save dialog.
  EXPECT_EQ(saves_, std::vector<bool>(3, false));
  EXPECT_EQ(log_lines(), std::vector<std::string>(3, "configuration_import phase=read success=true"));
}

TEST_F(ConfigurationFilesTest, ImportRefusesWhatItCannotReadOrCheck) {
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* what;
    std::optional<std::string> contents;  // none: no such file
    std::string message;
  };
  // Contents that are not UTF-8, such as a UTF-16 file or an overlong encoding, fail with the same
  // text as a missing file, not with the JSON text.
  const Case cases[] = {
      {"missing", std::nullopt, "无法读取文件"},
      {"one byte too long", object_of_size(kMaxConfigurationFileBytes + 1), "配置文件不能超过 2 MB"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), "无法读取文件"},
      {"not UTF-8", "{\"a\":\"\xC0\xAF\"}", "无法读取文件"},
      {"empty", "", "配置文件不是有效的 JSON"},
      {"marks only", kBom + kBom, "配置文件不是有效的 JSON"},
      {"whitespace", "  \n", "配置文件不是有效的 JSON"},
      {"trailing", "{}]", "配置文件不是有效的 JSON"},
      {"array", "[]", "配置文件格式不正确"},
      {"null", "null", "配置文件格式不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir_ / (std::string(c.what) + ".json");
    // A case without contents creates no file, so choosing it picks a missing file.
    if (c.contents) write_file(file, *c.contents);
    choose(file);
    auto result = import_file();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  // Choosing a folder as the file also gives the read-failure text.
  choose(dir_ / "folder");
  EXPECT_EQ(import_file().error(), "无法读取文件");
  // Each refusal, the folder included, logs one read line with success=false.
  EXPECT_EQ(log_lines(), std::vector<std::string>(std::size(cases) + 1, "configuration_import phase=read success=false"));
}

TEST_F(ConfigurationFilesTest, ImportRefusesAnOversizedFileWithoutReadingIt) {
  // 16 GiB, sparse: reading it would not end well.
  write_file(dir_ / "huge.json", "{}");
  // The size text comes back for a file that was only resized, which shows the length is judged
  // before the contents are read.
  fs::resize_file(dir_ / "huge.json", std::uintmax_t{16} << 30);
  choose(dir_ / "huge.json");
  EXPECT_EQ(import_file().error(), "配置文件不能超过 2 MB");
}

TEST_F(ConfigurationFilesTest, ImportCancelledIsNullAndASuccess) {
  next_ = FileDialogOutcome::cancelled();
  // A cancel is a success answering the JSON null; a dialog failure passes its own text through
  // and logs success=false.
  EXPECT_EQ(import_file().value_or("?"), "null");
  next_ = FileDialogOutcome::failed("显示文件选择器失败");
  EXPECT_EQ(import_file().error(), "显示文件选择器失败");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"configuration_import phase=read success=true",
                                                   "configuration_import phase=read success=false"}));
}

TEST_F(ConfigurationFilesTest, ExportWritesTheTextByteForByte) {
  const std::string text = kBom + "{\n  \"version\": 1,\n  \"name\": \"岚咏\"\n}";
  write_file(dir_ / "existing.json", "old");
  for (const char* name : {"new.json", "existing.json"}) {
    SCOPED_TRACE(name);
    choose(dir_ / name);
    // The existing file's old contents are fully replaced, the leading mark is kept, and the text
    // passes no JSON check on the way out.
    EXPECT_EQ(export_file(text).value_or("?"), "true");
    EXPECT_EQ(read_file(dir_ / name), text);
  }
  // A newly created export file is readable and writable by its owner only.
  EXPECT_EQ(testing::mode_of(dir_ / "new.json"), 0600u);
  EXPECT_EQ(saves_, std::vector<bool>(2, true));
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "configuration_export success=true"));
}

TEST_F(ConfigurationFilesTest, ExportCancelledIsFalseAndNotASuccess) {
  next_ = FileDialogOutcome::cancelled();
  // Unlike the import, a cancelled export logs success=false and answers false.
  EXPECT_EQ(export_file("{}").value_or("?"), "false");
  next_ = FileDialogOutcome::failed("创建导出文件选择器失败");
  EXPECT_EQ(export_file("{}").error(), "创建导出文件选择器失败");
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "configuration_export success=false"));
}

TEST_F(ConfigurationFilesTest, ExportThatCannotWriteLeavesWhatWasThere) {
  fs::create_directory(dir_ / "folder.json");
  write_file(dir_ / "folder.json" / "inside", "kept");
  for (const fs::path& target : {dir_ / "missing" / "a.json", dir_ / "folder.json"}) {
    SCOPED_TRACE(target.string());
    choose(target);
    // A missing parent folder and a folder at the target both give the write-failure text; no
    // folder is created and the existing folder keeps its contents.
    EXPECT_EQ(export_file("{}").error(), "导出文件写入失败");
  }
  EXPECT_EQ(read_file(dir_ / "folder.json" / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "configuration_export success=false"));
}

}  // namespace
}  // namespace quelto::app::settings
