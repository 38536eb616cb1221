/*
 * Checks that each RawHidReportError factory produces its exact display text, including the byte
 * counts passed to the report-shape and truncation errors.
 */
#include "quelto-model/raw_hid_report_error.h"

#include <gtest/gtest.h>

#include <utility>
#include <string_view>

namespace quelto::model {
namespace {

TEST(RawHidReportErrorTest, DisplayTexts) {
  const std::pair<RawHidReportError, std::string_view> cases[] = {
      {RawHidReportError::unsupported_report_shape(5), "unsupported Xiaomi voice remote HID report shape: 5 bytes"},
      {RawHidReportError::invalid_report_prefix(), "invalid Xiaomi voice remote HID report prefix"},
      {RawHidReportError::body_shorter_than_header(), "RAWHID body is shorter than its 8-byte header"},
      {RawHidReportError::empty_report(), "RAWHID body declares an empty report"},
      {RawHidReportError::body_length_overflow(), "RAWHID body length overflow"},
      {RawHidReportError::body_truncated(12, 9), "RAWHID body is truncated: expected 12 bytes, got 9"},
  };
  // SCOPED_TRACE tags any failure with the expected text, so a mismatch shows which of the six
  // cases broke.
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error.display_text(), text);
  }
}

}  // namespace
}  // namespace quelto::model
