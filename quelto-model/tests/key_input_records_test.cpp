/*
 * Checks the JSON forms of two key-input records. Q5DeviceStatus is checked through the generic
 * value tree, and ShortcutCaptureEdge is written with key as its wire name and is_pressed as
 * isPressed.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-model/key_input_status.h"

namespace quelto::model {
namespace {

TEST(KeyInputRecordsTest, Q5DeviceStatusIsWrittenSorted) {
  // Its generic form puts "connected" before "paired", whatever the declaration order.
  const base::json::Value v = base::json::to_value(Q5DeviceStatus{.paired = true, .connected = false});
  EXPECT_EQ(base::json::to_compact(v).value(), R"({"connected":false,"paired":true})");
}

TEST(KeyInputRecordsTest, ShortcutCaptureEdgePayload) {
  // Members follow record order, key before isPressed.
  EXPECT_EQ(base::json::encode(ShortcutCaptureEdge{.key = KeyCode::left_control, .is_pressed = true}).value(),
            R"({"key":"left_control","isPressed":true})");
  EXPECT_EQ(base::json::encode(ShortcutCaptureEdge{.key = KeyCode::a, .is_pressed = false}).value(),
            R"({"key":"a","isPressed":false})");
}

}  // namespace
}  // namespace quelto::model
