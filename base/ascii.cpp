/*
 * String forms of the header's per-character folding, plus comparisons that fold each character
 * before comparing, so no folded copy is ever allocated.
 */
#include "base/ascii.h"

namespace quelto::base {

std::string ascii_to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

std::u16string ascii_to_upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = ascii_to_upper(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Strings of different lengths are unequal at once; folding never changes a length, because each
  // byte maps to exactly one byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_to_upper(text[i]) != ascii_to_upper(prefix[i])) return false;
  }
  return true;
}

}  // namespace quelto::base
