#pragma once
// Win32 error codes the port's calls answer, beyond those of base/os_error.h (file and path
// not found, access denied, sharing violation, disk full, already exists).

#include <cstdint>

#include "base/result.h"

namespace quelto::winport {

// A Win32 call's result, or the error code GetLastError gives after it failed.
template <class T>
using Win32Result = base::Expected<T, std::uint32_t>;

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr std::uint32_t kErrorRegistryIoFailed = 1016;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorCancelled = 1223;  // the user declined the elevation prompt
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;

}  // namespace quelto::winport
