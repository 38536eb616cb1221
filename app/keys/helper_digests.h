#pragma once
// One file of an installed component with the SHA-256 it must have (64 lower-case
// hexadecimal digits), relative to the component's root with forward slashes.

#include <string_view>

namespace quelto::app::keys {

struct ComponentFileDigest {
  std::string_view path;
  std::string_view sha256;
};

}  // namespace quelto::app::keys
