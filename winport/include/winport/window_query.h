#pragma once
// What a program can ask about any window of the desktop: its owner
// (GetWindowThreadProcessId) and its class (GetClassNameW). The foreground window itself is
// World::foreground() (GetForegroundWindow). Failures are the Win32 error code
// GetLastError gives: ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.

#include <cstdint>
#include <string>

#include "winport/process_handle.h"
#include "winport/world.h"

namespace quelto::winport {

struct WindowThreadProcessId {
  std::uint32_t thread_id = 0;  // the thread that created the window
  ProcessId process_id = 0;

  friend bool operator==(const WindowThreadProcessId&, const WindowThreadProcessId&) = default;
};

// GetWindowThreadProcessId(window, &pid): the creating thread's id and the process's.
Win32Result<WindowThreadProcessId> get_window_thread_process_id(WindowHandle window, World& w = world());

// GetClassNameW(window, buffer, capacity): the class name as the units written without the
// terminating NUL. Like Windows, a name longer than `capacity - 1` units is cut to that
// many (which may split a surrogate pair); capacity 0 fails with ERROR_INSUFFICIENT_BUFFER.
Win32Result<std::u16string> get_class_name(WindowHandle window, std::uint32_t capacity, World& w = world());

}  // namespace quelto::winport
