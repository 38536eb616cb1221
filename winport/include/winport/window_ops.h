#pragma once
// What a program does to its own top-level windows beyond showing them (window_show.h):
// the display monitors with their work areas and DPI (EnumDisplayMonitors,
// MonitorFromRect / MonitorFromWindow with MONITOR_DEFAULTTONEAREST, GetMonitorInfoW,
// GetDpiForMonitor, GetDpiForWindow), the window rectangle (GetWindowRect, SetWindowPos),
// the extended style (SetWindowLongPtrW(GWL_EXSTYLE)), layered opacity
// (SetLayeredWindowAttributes with LWA_ALPHA), registered messages
// (RegisterWindowMessageW), window properties (SetPropW, GetPropW, RemovePropW), the
// window procedure (SetWindowLongPtrW(GWLP_WNDPROC), CallWindowProcW, SendMessageW),
// IsWindow, IsChild, GetCapture and GetGUIThreadInfo.
//
// Rectangles are physical (screen) pixels. A window's DPI is that of the monitor nearest to
// its rectangle (per-monitor DPI awareness). SendMessageW runs the window procedure on the
// calling thread: callers are on the window's own thread (the shell carries sends from
// other threads over to its main thread first), so nothing here marshals.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winport/raw_input.h"
#include "winport/win32_errors.h"
#include "winport/world.h"

namespace quelto::winport {

// HMONITOR; 0 is none.
using MonitorHandle = std::uint64_t;

// RECT.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int64_t width() const { return std::int64_t{right} - left; }
  std::int64_t height() const { return std::int64_t{bottom} - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// MONITORINFOEXW with the monitor's effective DPI.
struct MonitorInfo {
  MonitorHandle handle = 0;
  std::string name;  // szDevice, e.g. "\\.\DISPLAY1"
  Rect monitor;
  Rect work;  // the monitor without the taskbar and docked bars
  std::uint32_t dpi = 96;
  bool primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

inline constexpr std::uint32_t kWmNcDestroy = 0x0082;

// Extended window styles.
inline constexpr std::uint32_t kWsExTopmost = 0x00000008;
inline constexpr std::uint32_t kWsExTransparent = 0x00000020;
inline constexpr std::uint32_t kWsExAppWindow = 0x00040000;
inline constexpr std::uint32_t kWsExLayered = 0x00080000;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;

// SetWindowPos flags.
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr std::uint32_t kSwpFrameChanged = 0x0020;

// GUITHREADINFO.flags.
inline constexpr std::uint32_t kGuiInMoveSize = 0x0002;
inline constexpr std::uint32_t kGuiInMenuMode = 0x0004;
inline constexpr std::uint32_t kGuiSystemMenuMode = 0x0008;
inline constexpr std::uint32_t kGuiPopupMenuMode = 0x0010;

// --- Monitors ------------------------------------------------------------------------------

// EnumDisplayMonitors with GetMonitorInfoW and GetDpiForMonitor for each: the primary
// monitor first.
std::vector<MonitorInfo> enum_display_monitors(World& w = world());
// MonitorFromRect(rect, MONITOR_DEFAULTTONEAREST): the monitor with the largest overlap,
// else the nearest one; 0 only when there is no monitor.
MonitorHandle monitor_from_rect(const Rect& rect, World& w = world());
// GetMonitorInfoW: ERROR_INVALID_PARAMETER for a handle that names no monitor.
Win32Result<MonitorInfo> get_monitor_info(MonitorHandle monitor, World& w = world());

// --- Window geometry -----------------------------------------------------------------------

bool is_window(WindowHandle window, World& w = world());
// IsChild: whether `child` is a child window of `parent` (at any depth).
bool is_child(WindowHandle parent, WindowHandle child, World& w = world());
// GetWindowRect: ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
Win32Result<Rect> get_window_rect(WindowHandle window, World& w = world());
// SetWindowPos(window, NULL, x, y, cx, cy, flags): SWP_NOMOVE / SWP_NOSIZE keep the
// position / size. ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
Win32Result<void> set_window_pos(WindowHandle window, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                 std::uint32_t flags, World& w = world());
// GetDpiForWindow: 0 for a window that does not exist.
std::uint32_t get_dpi_for_window(WindowHandle window, World& w = world());
// SetWindowLongPtrW(GWL_EXSTYLE): the previous style; the error is the last error of a call
// that reported 0 with a non-zero last error.
Win32Result<std::uint32_t> set_window_ex_style(WindowHandle window, std::uint32_t style, World& w = world());
// SetLayeredWindowAttributes(window, 0, alpha, LWA_ALPHA): ERROR_INVALID_PARAMETER unless
// the window is layered.
Win32Result<void> set_layered_window_alpha(WindowHandle window, std::uint8_t alpha, World& w = world());

// --- Messages, properties and the window procedure ----------------------------------------

// RegisterWindowMessageW: the same id (0xC000 to 0xFFFF) for the same name, in every
// process of the session; 0 when the call failed.
std::uint32_t register_window_message(std::string_view name, World& w = world());

// SetPropW: false when the window does not exist (or the call failed).
bool set_prop(WindowHandle window, std::string_view name, std::uint64_t value, World& w = world());
// GetPropW: 0 when the window has no such property.
std::uint64_t get_prop(WindowHandle window, std::string_view name, World& w = world());
// RemovePropW: the value it had, 0 when there was none.
std::uint64_t remove_prop(WindowHandle window, std::string_view name, World& w = world());

// A window procedure as SetWindowLongPtrW(GWLP_WNDPROC) keeps it; null is the default
// window procedure (DefWindowProcW).
using WindowProcRef = std::shared_ptr<const WindowProc>;

// SetWindowLongPtrW(GWLP_WNDPROC): the previous procedure. ERROR_INVALID_WINDOW_HANDLE for
// a window that does not exist.
Win32Result<WindowProcRef> set_window_proc(WindowHandle window, WindowProcRef proc, World& w = world());
// CallWindowProcW: `proc` with the message; the default window procedure for null.
std::int64_t call_window_proc(const WindowProcRef& proc, WindowHandle window, std::uint32_t message,
                              std::uint64_t wparam, std::int64_t lparam);
// SendMessageW: the window's procedure's result; 0 for a window that does not exist.
std::int64_t send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                          World& w = world());

// --- Input state ---------------------------------------------------------------------------

// GetCapture: the window that holds the mouse capture, 0 for none.
WindowHandle get_capture(World& w = world());

// GUITHREADINFO, as far as it is read here.
struct GuiThreadInfo {
  std::uint32_t flags = 0;
};
// GetGUIThreadInfo(thread): ERROR_INVALID_PARAMETER for thread 0 or a call that failed.
Win32Result<GuiThreadInfo> get_gui_thread_info(std::uint32_t thread_id, World& w = world());

}  // namespace quelto::winport
