/*
 * Checks how SceneApp, made of a name, a path, aliases and an optional icon, is read and written
 * as JSON. The object form, with aliases and icon optional, and the four-element array form must
 * decode the same by text and by value. A missing name or path, a mistyped member and a repeated
 * key must fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "quelto-model/scene_app.h"
#include "quelto-model/tests/record_forms.h"

namespace quelto::model {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;

TEST(SceneAppTest, ReadsEveryFormTheDiscoveryMayPrint) {
  const SceneApp word{"Word", R"(C:\Office\WINWORD.EXE)", {"Word", "winword"}, "data:image/png;base64,AA=="};
  const SceneApp bare{"Word", R"(C:\Office\WINWORD.EXE)", {}, std::nullopt};
  const struct {
    std::string_view text;
    SceneApp want;
  } ok[] = {
      {R"({"name":"Word","path":"C:\\Office\\WINWORD.EXE","aliases":["Word","winword"],"icon":"data:image/png;base64,AA=="})",
       word},
      {R"({"name":"Word","path":"C:\\Office\\WINWORD.EXE","aliases":[],"icon":null})", bare},
      {R"({"path":"C:\\Office\\WINWORD.EXE","name":"Word"})", bare},  // aliases and icon absent
      {R"({"name":"Word","path":"C:\\Office\\WINWORD.EXE","aliases":[],"extra":{"x":1}})", bare},
      {R"(["Word","C:\\Office\\WINWORD.EXE",["Word","winword"],"data:image/png;base64,AA=="])", word},
  };
  // Besides decoding, from_both checks that the text and value routes agree on the result.
  for (const auto& c : ok) {
    auto r = testing::from_both<SceneApp>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }

  const struct {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {R"({"path":"C:\\a.exe","aliases":[]})", "missing field `name`"},
      {R"({"name":"a","aliases":[]})", "missing field `path`"},
      {R"({"name":"a","path":"C:\\a.exe","aliases":"a"})", "invalid type"},
      {R"({"name":"a","path":"C:\\a.exe","icon":5})", "invalid type"},
  };
  // Only a substring is matched, because the returned text-route message carries a position
  // suffix.
  for (const auto& c : bad) {
    auto r = testing::from_both<SceneApp>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.text;
  }
  // decode_text is used alone because from_both expects texts without repeated keys.
  auto twice = json::decode_text<SceneApp>(R"({"name":"a","name":"b","path":"C:\\a.exe"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_THAT(twice.error(), HasSubstr("duplicate field `name`"));
}

// All four keys are written in fixed order, even an empty aliases list and an absent icon, which
// appear as [] and null.
TEST(SceneAppTest, WritesAllFourKeys) {
  EXPECT_EQ(json::encode(SceneApp{"a", "C:\\a.exe", {}, std::nullopt}).value(),
            R"({"name":"a","path":"C:\\a.exe","aliases":[],"icon":null})");
  EXPECT_EQ(json::encode(std::vector<SceneApp>{{"a", "C:\\a.exe", {"x"}, "data:"}}).value(),
            R"([{"name":"a","path":"C:\\a.exe","aliases":["x"],"icon":"data:"}])");
}

}  // namespace
}  // namespace quelto::model
