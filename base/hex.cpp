/*
 * Converts between hexadecimal text and numbers. hex_digit_value is the only digit classifier and
 * every parser builds on it, while both formatters write through hex_digit's two lookup tables.
 */
#include "base/hex.h"

namespace quelto::base {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

char hex_digit(unsigned value, HexCase letter_case) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  // Only the low four bits choose the digit, so 0x1A gives 'a'.
  return (letter_case == HexCase::lower ? kLower : kUpper)[value & 0xF];
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = hex_digit_value(c);
    // Checked before the shift: above 0x0FFFFFFF another digit would push bits out of 32, so
    // "100000000" fails at its ninth digit, while leading zeros keep the value small and pass.
    if (d < 0 || value > 0x0FFFFFFFu) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::optional<std::uint32_t> parse_hex_code(std::string_view text) {
  // The prefix is required; "0x" alone leaves empty digits and fails.
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  return parse_hex_u32(text.substr(2));
}

std::string format_hex_bytes(std::span<const std::uint8_t> bytes, HexCase letter_case) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += hex_digit(b >> 4, letter_case);
    out += hex_digit(b & 0xF, letter_case);
  }
  return out;
}

std::string format_hex(std::uint64_t value, std::size_t digits, HexCase letter_case) {
  std::string out(digits, '0');
  // Fills from the right and stops once the value runs out, so format_hex(0x2F, 4) gives "002f";
  // digits beyond `digits` are dropped.
  for (std::size_t i = digits; i-- > 0 && value != 0; value >>= 4) {
    out[i] = hex_digit(static_cast<unsigned>(value & 0xF), letter_case);
  }
  return out;
}

}  // namespace quelto::base
