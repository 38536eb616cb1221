#pragma once
// Windows failures as the platform core reports them, and two small platform helpers that
// other subsystems use.

#include <cstdint>
#include <optional>
#include <string>

#include "quelto-model/platform_error.h"
#include "winport/win_error.h"

namespace quelto::windows {

// The Windows-failure form: "Windows API failed: " + the system's text and the code.
model::PlatformError platform_error_from_windows(const winport::WinError& error);
model::PlatformError platform_error_from_hresult(winport::HResult hr);

// HRESULT_FROM_WIN32: a Win32 error code as an HRESULT (0 stays 0).
winport::HResult hresult_from_win32(std::uint32_t code);

// CoInitializeEx(nullptr, COINIT_MULTITHREADED) on the calling thread; the system's text for
// a failing HRESULT, nothing otherwise. COM is never uninitialised again here: the calling
// thread keeps its apartment.
std::optional<std::string> com_probe();

// "major.minor.build", for the unsupported-Windows message.
std::string windows_version_text(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

}  // namespace quelto::windows
