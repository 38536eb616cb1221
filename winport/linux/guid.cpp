/*
 * Converts between a GUID's bytes and its 36-character hyphenated hex text, which is accepted with
 * or without braces and written without them.
 */
#include "winport/guid.h"

#include "base/hex.h"

namespace quelto::winport {

std::optional<Guid> Guid::parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  Guid g;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Hyphens must stand at exactly these positions; a hyphen anywhere else fails as a non-hex
    // digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = base::hex_digit_value(text[i]);
    const int lo = base::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return g;
}

std::string Guid::to_string() const {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping that parse
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(base::hex_digit(bytes[i] >> 4));
    s.push_back(base::hex_digit(bytes[i] & 0xF));
  }
  return s;
}

}  // namespace quelto::winport
