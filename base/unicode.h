#pragma once
// Unicode-aware text operations on UTF-8 strings (device and endpoint names are compared
// case-insensitively and trimmed the way the platform does it). Ill-formed UTF-8 is read
// with each bad sequence replaced by U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::base {

// Full Unicode lower-casing in the root locale: full case mapping, so one character may
// become several ("İ" gives "i̇"), and context-dependent mappings apply (a final capital
// sigma becomes "ς").
std::string unicode_to_lower(std::string_view utf8);

// `utf8` without the characters of the Unicode White_Space property at either end.
// Characters inside are kept; so are ill-formed bytes at the ends.
std::string unicode_trim(std::string_view utf8);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// UTF-16 code units as UTF-8, each unpaired surrogate replaced by U+FFFD (as Windows' own
// conversions do).
std::string utf16_to_utf8(std::u16string_view units);

// The code point of the well-formed UTF-8 sequence at `i`, advancing `i` past it; nullopt,
// with `i` advanced by one byte, where none starts there (a bad lead or continuation byte,
// a cut-off sequence, an overlong form, a surrogate or a value beyond U+10FFFF). `i` must
// be below `utf8.size()`.
std::optional<char32_t> decode_utf8(std::string_view utf8, std::size_t& i);

// `bytes` as well-formed UTF-8: each byte that does not begin a well-formed sequence (see
// decode_utf8) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 as a whole (no overlongs, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Whether every surrogate of `units` is part of a high-low pair.
bool is_valid_utf16(std::u16string_view units);

// UTF-8 as UTF-16, each byte that does not begin a well-formed sequence (see decode_utf8)
// replaced by one U+FFFD, so a bad three-byte sequence gives three. This is not ICU's
// maximal-subpart replacement used by unicode_to_lower.
std::u16string utf8_to_utf16(std::string_view utf8);

// Little-endian UTF-16 bytes as units; an odd last byte is dropped.
std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

// UTF-16 units as little-endian bytes.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units);

}  // namespace quelto::base
