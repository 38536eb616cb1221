#pragma once
// RawHidReportError: why the raw-input listener could not read a report of the Xiaomi
// voice remote's HID device, either in the RAWHID body that Windows wraps around it or in
// the report itself. The display text goes to the listener's log lines.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelto::model {

// The number is the declaration order.
enum class RawHidReportErrorKind : std::uint8_t {
  unsupported_report_shape,  // the report's length
  invalid_report_prefix,     //
  body_shorter_than_header,  //
  empty_report,              //
  body_length_overflow,      //
  body_truncated,            // expected and received byte counts
};

class RawHidReportError {
 public:
  static RawHidReportError unsupported_report_shape(std::size_t length) {
    return RawHidReportError(RawHidReportErrorKind::unsupported_report_shape, length, 0);
  }
  static RawHidReportError invalid_report_prefix() {
    return RawHidReportError(RawHidReportErrorKind::invalid_report_prefix, 0, 0);
  }
  static RawHidReportError body_shorter_than_header() {
    return RawHidReportError(RawHidReportErrorKind::body_shorter_than_header, 0, 0);
  }
  static RawHidReportError empty_report() { return RawHidReportError(RawHidReportErrorKind::empty_report, 0, 0); }
  static RawHidReportError body_length_overflow() {
    return RawHidReportError(RawHidReportErrorKind::body_length_overflow, 0, 0);
  }
  static RawHidReportError body_truncated(std::size_t expected, std::size_t got) {
    return RawHidReportError(RawHidReportErrorKind::body_truncated, expected, got);
  }

  RawHidReportErrorKind kind() const { return kind_; }
  // The report length (unsupported shape) or the expected byte count (truncated body).
  std::size_t first() const { return first_; }
  // The received byte count of a truncated body.
  std::size_t second() const { return second_; }

  // "unsupported Xiaomi voice remote HID report shape: 5 bytes", "RAWHID body is truncated:
  // expected 12 bytes, got 9", ...
  std::string display_text() const;

  friend bool operator==(const RawHidReportError&, const RawHidReportError&) = default;

 private:
  RawHidReportError(RawHidReportErrorKind kind, std::size_t first, std::size_t second)
      : kind_(kind), first_(first), second_(second) {}

  RawHidReportErrorKind kind_;
  std::size_t first_;
  std::size_t second_;
};

}  // namespace quelto::model
