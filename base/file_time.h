#pragma once
// Windows file times (FILETIME): 100-ns intervals since 1601-01-01 UTC.

#include <cstdint>

namespace quelto::base {

// The file time of 1970-01-01T00:00:00Z.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

}  // namespace quelto::base
