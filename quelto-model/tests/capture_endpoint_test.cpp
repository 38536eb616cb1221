/*
 * Checks the JSON form of capture endpoint records. A list encodes as an array of objects with
 * members in id, name, is_default order. Non-ASCII text is written as is, while quotes are
 * backslash-escaped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/json/record.h"
#include "quelto-model/audio_status.h"

namespace quelto::model {
namespace {

TEST(CaptureEndpointJsonTest, WritesIdNameIsDefaultInOrder) {
  const std::vector<CaptureEndpoint> list = {
      {.id = "{0.0.1.00000000}.{a}", .name = "CABLE Output (VB-Audio Virtual Cable)", .is_default = false},
      {.id = "m2", .name = "麦克风 \"USB\"", .is_default = true},
  };
  auto out = base::json::encode(list);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"j([{"id":"{0.0.1.00000000}.{a}","name":"CABLE Output (VB-Audio Virtual Cable)","is_default":false},)j"
            R"j({"id":"m2","name":"麦克风 \"USB\"","is_default":true}])j");
}

// Round trip through encode and decode_text. The final check shows that a record lacking
// is_default is refused rather than given a default.
TEST(CaptureEndpointJsonTest, ReadsBackWhatItWrites) {
  const CaptureEndpoint e{.id = "m1", .name = "Microphone", .is_default = true};
  auto text = base::json::encode(e);
  ASSERT_TRUE(text.has_value());
  auto back = base::json::decode_text<CaptureEndpoint>(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, e);
  // The flag is part of the record, not optional.
  EXPECT_FALSE(base::json::decode_text<CaptureEndpoint>(R"({"id":"m1","name":"Microphone"})").has_value());
}

}  // namespace
}  // namespace quelto::model
