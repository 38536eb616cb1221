/*
 * Builds the error texts that the record, enumeration and union decoders report, and narrows
 * decoded doubles to float. The unknown field and variant messages list the accepted names through
 * one_of. The functions share no state and need no call order.
 */
#include "base/json/record.h"

#include <cmath>
#include <limits>

namespace quelto::base::json::detail {

// As "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // An empty list yields an empty string, so the callers below check names.empty() first and use
  // their own wording.
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return concat({"unknown field `", key, "`, there are no fields"});
  return concat({"unknown field `", key, "`, expected ", one_of(names)});
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return concat({"unknown variant `", name, "`, there are no variants"});
  return concat({"unknown variant `", name, "`, expected ", one_of(names)});
}

std::string missing_field_text(std::string_view key) { return concat({"missing field `", key, "`"}); }

std::string duplicate_field_text(std::string_view key) { return concat({"duplicate field `", key, "`"}); }

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return concat({"invalid length ", std::to_string(length), ", expected ", expected});
}

// For example, ("Position", 2) gives "struct Position with 2 elements", and a count of 1 gives
// "element".
std::string invalid_length_expected(std::string_view record, std::size_t fields) {
  return concat({"struct ", record, " with ", std::to_string(fields), fields == 1 ? " element" : " elements"});
}

float narrow_to_f32(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  if (std::isnan(d) || std::fabs(d) <= max) return static_cast<float>(d);
  // Beyond the largest float: values within half a unit of it still round down to it.
  constexpr double rounds_to_infinity = 0x1.ffffffp+127;
  const float magnitude = std::fabs(d) < rounds_to_infinity ? std::numeric_limits<float>::max()
                                                              : std::numeric_limits<float>::infinity();
  return d < 0 ? -magnitude : magnitude;
}

std::string missing_arg_text(std::string_view command, std::string_view key) {
  return concat({"command ", command, " missing required key ", key});
}

// missing_arg_text output is passed in here as `error`, so a missing key names the command twice.
std::string arg_error_text(std::string_view command, std::string_view key, std::string_view error) {
  return concat({"invalid args `", key, "` for command `", command, "`: ", error});
}

}  // namespace quelto::base::json::detail
