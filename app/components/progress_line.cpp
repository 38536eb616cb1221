/*
 * Reads one installer report line as a number from 0 to 255, or none.
 */
#include "app/components/progress_line.h"

#include <string>

#include "base/unicode.h"

namespace quelto::app::components {

std::optional<std::uint8_t> parse_progress_line(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  const std::string text = base::unicode_trim(line);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never overflows: "+007" gives 7, "0300" fails at 300.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace quelto::app::components
