#pragma once
// Unguessable identifiers for window tokens, one-time open codes and call ids.

#include <string>

namespace quelto::shell {

// 128 bits from the kernel's random source, as 32 lower-case hex digits.
std::string random_token();

}  // namespace quelto::shell
