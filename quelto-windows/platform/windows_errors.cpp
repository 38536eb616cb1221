/*
 * Turns Windows error codes and HRESULTs into the platform's error type, and offers a COM check
 * and a version-string helper.
 */
#include "quelto-windows/platform/windows_errors.h"

#include "winport/runtime.h"

namespace quelto::windows {

model::PlatformError platform_error_from_windows(const winport::WinError& error) {
  return model::PlatformError::windows_api(error.text());
}

model::PlatformError platform_error_from_hresult(winport::HResult hr) {
  return platform_error_from_windows(winport::win_error(hr));
}

winport::HResult hresult_from_win32(std::uint32_t code) {
  if (code == 0) return winport::kSOk;
  // Only the low 16 bits are kept, under facility 7 with the failure bit set: code 5 gives
  // 0x80070005, and 0x12345 gives 0x80072345.
  return winport::hresult(0x80070000u | (code & 0xFFFFu));
}

std::optional<std::string> com_probe() {
  auto result = winport::co_initialize_ex(winport::kCoInitMultithreaded);
  // A failure comes back as the error's own text, and a success gives none.
  if (!result) return result.error().text();
  return std::nullopt;
}

std::string windows_version_text(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

}  // namespace quelto::windows
