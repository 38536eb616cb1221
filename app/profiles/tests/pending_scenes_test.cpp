/*
 * Tests pending_remote_scenes over a scratch folder. With nothing staged it answers an empty
 * optional. A staged file is offered as text on every call until a call carrying the matching id
 * moves it to an archive named after that id and logs one line. Any refusal returns an error text
 * and leaves the staged bytes as they were. The fixture gathers logged lines so each test can
 * check exactly what, if anything, was logged.
 */
#include "app/profiles/pending_scenes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using quelto::testing::read_file;
using quelto::testing::write_file;

// The same id is written into staged documents and passed as the completion id, so a match depends
// only on the text the code compares.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class PendingScenesTest : public ::testing::Test {
 protected:
  // Without an argument this asks for the staged text; with an id it asks to complete that import,
  // and on success it answers an empty optional.
  base::Expected<std::optional<std::string>, std::string> call(std::optional<std::string> complete = std::nullopt) {
    return pending_remote_scenes(dir_.path(), complete, [this](std::string l) { lines_.push_back(std::move(l)); });
  }
  void stage(const std::string& text) { write_file(dir_.path() / kPendingScenesName, text); }
  // The archive name is the prefix, then the id, then ".json", so kId gives the prefix followed by
  // "0f8fad5b-…950e.json".
  std::filesystem::path archived(const std::string& id) {
    return dir_.path() / (std::string(kImportedScenesPrefix) + id + ".json");
  }

  quelto::testing::ScratchDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(PendingScenesTest, NothingStagedRepliesNullWhateverIsAsked) {
  // A missing staged file wins over a malformed completion id: both calls succeed with no value.
  for (std::optional<std::string> complete : {std::optional<std::string>(), std::optional<std::string>("not-an-id")}) {
    auto r = call(complete);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PendingScenesTest, OffersTheTextThenArchivesItUnderItsId) {
  const std::string text = std::string(R"({"importId":")") + kId + R"(","version":1,"scenes":[]})";
  stage(text);
  auto offered = call();
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(offered->value(), text);
  // Offering does not consume the file, so a second plain call returns the same bytes.
  EXPECT_EQ(call()->value(), text);  // offered again until completed

  auto completed = call(std::string(kId));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_FALSE(completed->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kPendingScenesName));
  EXPECT_EQ(read_file(archived(kId)), text);
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_scene phase=staged_import result=saved_not_activated"});
  // Once archived, the staged name is gone, so there is nothing left to offer.
  EXPECT_FALSE(call()->has_value());
}

TEST_F(PendingScenesTest, RefusalsLeaveTheStagedFile) {
  const std::string good = std::string(R"({"importId":")") + kId + R"("})";
  std::string upper_id = kId;
  // An all-uppercase copy of a lowercase id is refused below, so ids are compared exactly, not
  // case-insensitively.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string g_id = kId;
  // The length stays 36 and the document and completion carry the same id, yet the case below is
  // still refused as a mismatch.
  g_id[0] = 'g';
  const std::string g_doc = R"({"importId":")" + g_id + R"("})";
  struct Case {
    const char* name;
    std::string staged;
    std::optional<std::string> complete;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"over 2 MiB", std::string(kMaxPendingScenesBytes + 1, ' '), std::nullopt, "场景导入文件过大"},
      {"not JSON", "{\"importId\":", std::nullopt, "配置文件不是有效的 JSON"},
      {"an array", "[1,2]", std::nullopt, "配置文件格式不正确"},
      {"id in another case", good, upper_id, "场景导入标识不匹配"},
      {"id with g", g_doc, g_id, "场景导入标识不匹配"},
      {"short id", good, std::string(kId).substr(1), "场景导入标识不匹配"},
      {"id not a string", R"({"importId":5})", std::string(kId), "场景导入标识不匹配"},
  };
  // Each refusal must give its exact text and leave the staged file byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.staged);
    auto r = call(c.complete);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(dir_.path() / kPendingScenesName), c.staged);
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PendingScenesTest, ExactlyTwoMebibytesAndAByteOrderMark) {
  std::string big = R"({"pad":")";
  // The prefix is 8 bytes and the closing quote and brace are 2, so the padding is the limit minus
  // 10 and the total is exactly kMaxPendingScenesBytes; the "over 2 MiB" case is one byte more.
  big += std::string(kMaxPendingScenesBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxPendingScenesBytes);
  stage(big);
  ASSERT_TRUE(call());

  // Offered with its mark, but an import that starts with one cannot complete.
  const std::string marked = "\xEF\xBB\xBF" + std::string(R"({"importId":")") + kId + R"("})";
  stage(marked);
  EXPECT_EQ(call()->value(), marked);
  auto r = call(std::string(kId));
  ASSERT_FALSE(r);
  // The marked document is refused for a reason other than the id, and the staged file stays in
  // place.
  EXPECT_NE(r.error(), "场景导入标识不匹配");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / kPendingScenesName));
}

TEST(ImportId, Form) {
  // The form check accepts any 36 characters drawn from hex digits of either case and dashes, even
  // all dashes; empty input, 37 characters or an embedded space are refused.
  EXPECT_TRUE(is_import_id(kId));
  EXPECT_TRUE(is_import_id("------------------------------------"));
  EXPECT_TRUE(is_import_id("ABCDEF01-2345-6789-abcd-ef0123456789"));
  EXPECT_FALSE(is_import_id(""));
  EXPECT_FALSE(is_import_id(std::string(37, 'a')));
  EXPECT_FALSE(is_import_id("0f8fad5b d9cb-469f-a165-70867728950e"));
}

}  // namespace
}  // namespace quelto::app::profiles
