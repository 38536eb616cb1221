#pragma once
// A window's title (GetWindowTextW) and the pop-up in front of it (GetLastActivePopup), as
// a program reads them of any window of the desktop. Titles change as their programs
// change them (World::set_window_title).

#include <cstdint>
#include <string>

#include "winport/win32_errors.h"
#include "winport/world.h"

namespace quelto::winport {

// GetWindowTextW(window, buffer, capacity): the title as the units written without the
// terminating NUL, cut to `capacity - 1` units like Windows; ERROR_INVALID_WINDOW_HANDLE
// for a window that does not exist, ERROR_INSUFFICIENT_BUFFER for capacity 0.
Win32Result<std::u16string> get_window_text(WindowHandle window, std::uint32_t capacity, World& w = world());

// GetLastActivePopup(window): the pop-up the window owns that was active last, else the
// window itself.
WindowHandle get_last_active_popup(WindowHandle window, World& w = world());

}  // namespace quelto::winport
