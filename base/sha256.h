#pragma once
// SHA-256 digests in the form the program records and compares them: 64 lower-case
// hexadecimal digits. One function for the build's packer and the program alike, so a
// digest fixed at build time is the digest checked at run time.

#include <string>
#include <string_view>

namespace quelto::base {

std::string sha256_hex(std::string_view bytes);

}  // namespace quelto::base
