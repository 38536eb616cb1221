/*
 * Formats a RawHidReportError for log lines from its kind and its one or two byte counts.
 */
#include "quelto-model/raw_hid_report_error.h"

namespace quelto::model {

std::string RawHidReportError::display_text() const {
  switch (kind_) {
    case RawHidReportErrorKind::unsupported_report_shape:
      // first_ is the report length, e.g. 5 gives "...: 5 bytes".
      return "unsupported Xiaomi voice remote HID report shape: " + std::to_string(first_) + " bytes";
    case RawHidReportErrorKind::invalid_report_prefix:
      return "invalid Xiaomi voice remote HID report prefix";
    case RawHidReportErrorKind::body_shorter_than_header:
      return "RAWHID body is shorter than its 8-byte header";
    case RawHidReportErrorKind::empty_report:
      return "RAWHID body declares an empty report";
    case RawHidReportErrorKind::body_length_overflow:
      return "RAWHID body length overflow";
    case RawHidReportErrorKind::body_truncated:
      // first_ is the expected count and second_ the received one, e.g. 12 and 9.
      return "RAWHID body is truncated: expected " + std::to_string(first_) + " bytes, got " +
             std::to_string(second_);
  }
  // Reached only for a kind value outside the enumerators, giving empty text.
  return {};
}

}  // namespace quelto::model
