#pragma once
// The public key that signs this build's packages, as 44 characters of Base64 followed by a
// carriage return and a line feed. The build supplies it: a release build is given its
// key, other builds make a key pair in their build folder (the private half never leaves it).

#include <string_view>

namespace quelto::app::components {

std::string_view package_public_key_text();

}  // namespace quelto::app::components
