#pragma once
// The text form of digests: expected digests are held as lower-case hexadecimal text and
// compared with the computed text byte for byte, with no case folding.

#include <span>
#include <string>

namespace quelto::model {

// Two characters per byte, high half first, from "0123456789abcdef"; no prefix, no separator.
std::string to_lower_hex(std::span<const unsigned char> bytes);

}  // namespace quelto::model
