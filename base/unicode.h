#pragma once
// Unicode-aware text operations on UTF-8 strings (device and endpoint names are compared
// case-insensitively and trimmed the way the platform does it). Ill-formed UTF-8 is read
// with each bad sequence replaced by U+FFFD.

#include <string>
#include <string_view>

namespace quelto::base {

// Full Unicode lower-casing in the root locale: full case mapping, so one character may
// become several ("İ" gives "i̇"), and context-dependent mappings apply (a final capital
// sigma becomes "ς").
std::string unicode_to_lower(std::string_view utf8);

// `utf8` without the characters of the Unicode White_Space property at either end.
// Characters inside are kept; so are ill-formed bytes at the ends.
std::string unicode_trim(std::string_view utf8);

// UTF-16 code units as UTF-8, each unpaired surrogate replaced by U+FFFD (as Windows' own
// conversions do).
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace quelto::base
