/*
 * Checks reading and writing of DocumentContext: hwnd as u64, pid as u32 and three strings. Reads
 * go through a parsed value tree, so errors carry no position in the text. Writes keep declaration
 * order, while the generic value tree sorts keys.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-model/document_context.h"

namespace quelto::model {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;

// Read from the parsed button-map request, so through the value route (no positions).
base::Expected<DocumentContext, std::string> from_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // decode_value reads the parsed tree, not the text.
  return json::decode_value<DocumentContext>(*v);
}

TEST(DocumentContextTest, Decode) {
  auto ok = from_value(
      R"({"hwnd": 18446744073709551615, "pid": 4294967295, "title": "a.docx - Word", "process": "winword.exe",
          "class_name": "OpusApp", "extra": [1]})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The largest u64 and the largest u32 are both accepted, and the extra member is ignored.
  EXPECT_EQ(*ok, (DocumentContext{18446744073709551615u, 4294967295u, "a.docx - Word", "winword.exe", "OpusApp"}));

  // With title and class_name both missing, the error names title, the first absent field in
  // declaration order. 4294967296 is 2^32, one past the u32 range.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"hwnd": 1, "pid": 2, "process": "p"})", "missing field `title`"},  // first in field order
      {R"({"hwnd": -1, "pid": 2, "title": "t", "process": "p", "class_name": "c"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"hwnd": 1, "pid": 4294967296, "title": "t", "process": "p", "class_name": "c"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"hwnd": 1.0, "pid": 2, "title": "t", "process": "p", "class_name": "c"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"hwnd": 1, "pid": 2, "title": null, "process": "p", "class_name": "c"})",
       "invalid type: null, expected a string"},
  };
  for (const auto& [text, error] : errors) {
    auto r = from_value(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_THAT(r.error(), HasSubstr(error));
    // The value route has no text positions, so no error may say where in the text it arose.
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr(" at line ")));
  }
}

TEST(DocumentContextTest, ValueTreeIsSorted) {
  const DocumentContext c{42, 7, "t", "p.exe", "C"};
  // encode keeps declaration order, while to_value builds a tree whose compact text lists keys
  // alphabetically.
  EXPECT_EQ(json::encode(c).value(), R"({"hwnd":42,"pid":7,"title":"t","process":"p.exe","class_name":"C"})");
  EXPECT_EQ(json::to_compact(json::to_value(c)).value(),
            R"({"class_name":"C","hwnd":42,"pid":7,"process":"p.exe","title":"t"})");
}

}  // namespace
}  // namespace quelto::model
