#pragma once
// System information as the program reads it on Windows (RtlGetVersion). Here the version
// comes from the simulated world's scenario.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::winport {

class World;

// The version triple of RTL_OSVERSIONINFOW (dwMajorVersion, dwMinorVersion, dwBuildNumber).
struct WindowsVersion {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 22631;

  friend auto operator<=>(const WindowsVersion&, const WindowsVersion&) = default;
};

// "major.minor.build", each part decimal digits that fit 32 bits (e.g. "10.0.22631").
base::Expected<WindowsVersion, std::string> parse_windows_version(std::string_view text);
std::string format_windows_version(const WindowsVersion& version);

// RtlGetVersion: the version of the process-wide world, or of `world`.
WindowsVersion rtl_get_version();
WindowsVersion rtl_get_version(const World& world);

}  // namespace quelto::winport
