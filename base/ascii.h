#pragma once
// ASCII-only case folding: only A-Z and a-z change; every other byte or unit, including
// each byte of a multi-byte UTF-8 sequence, stays as it is. For names that Windows compares
// without regard to case in the ASCII range (registry keys, device ids, extensions,
// header tokens); full Unicode folding is base/unicode.h's.

#include <string>
#include <string_view>

namespace quelto::base {

constexpr char ascii_to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char16_t ascii_to_upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

std::string ascii_to_lower(std::string_view text);
std::u16string ascii_to_upper(std::u16string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::u16string_view text, std::u16string_view prefix);

}  // namespace quelto::base
