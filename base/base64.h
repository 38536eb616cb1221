#pragma once
// Base64 with the standard alphabet of RFC 4648, read strictly: signed packages carry their
// bytes in it, and a decoder that accepted more than one spelling of the same bytes (missing
// or surplus padding, non-zero trailing bits, whitespace) would let altered text pass as the
// signed one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelto::base {

// The canonical text of `bytes`: "=" padding to a multiple of four, no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// The bytes of canonical text only: A-Z, a-z, 0-9, "+" and "/", a length that is a multiple
// of four, "=" only as the one or two characters the length needs at the end, and zero in the
// bits the last character carries beyond the data. Empty text gives no bytes; anything else
// (whitespace included) gives nullopt.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace quelto::base
