#pragma once
// Keyboard and mouse input as the program reaches it on Windows: synthetic input
// (SendInput with INPUT records), the low-level keyboard hook chain
// (SetWindowsHookExW(WH_KEYBOARD_LL), UnhookWindowsHookEx), the key state
// (GetAsyncKeyState), the physical cursor (GetPhysicalCursorPos, SetPhysicalCursorPos), the
// calling thread's DPI awareness context (GetThreadDpiAwarenessContext,
// SetThreadDpiAwarenessContext) and LockWorkStation.
//
// Here the machine is the simulated one (docs/simulation.md): its keyboard input runs
// through the hook chain and then reaches the foreground application, which records it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct Access;
struct KeyboardHookEntry;
}  // namespace detail

// --- INPUT records -------------------------------------------------------------------------

// KEYBDINPUT.dwFlags
inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

// MOUSEINPUT.dwFlags
inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;

// One notch of the wheel.
inline constexpr std::int32_t kWheelDelta = 120;

// Virtual-key codes the port's callers name.
inline constexpr std::uint16_t kVkLButton = 0x01;
inline constexpr std::uint16_t kVkRButton = 0x02;
inline constexpr std::uint16_t kVkMButton = 0x04;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkLWin = 0x5B;
inline constexpr std::uint16_t kVkRWin = 0x5C;
inline constexpr std::uint16_t kVkF10 = 0x79;
inline constexpr std::uint16_t kVkLShift = 0xA0;
inline constexpr std::uint16_t kVkRShift = 0xA1;
inline constexpr std::uint16_t kVkLControl = 0xA2;
inline constexpr std::uint16_t kVkRControl = 0xA3;
inline constexpr std::uint16_t kVkLMenu = 0xA4;
inline constexpr std::uint16_t kVkRMenu = 0xA5;

// INPUT_KEYBOARD (KEYBDINPUT).
struct KeyboardInput {
  std::uint16_t vk = 0;  // wVk; 0 with KEYEVENTF_SCANCODE
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;        // 0: the system stamps it
  std::uint64_t extra_info = 0;  // dwExtraInfo, handed to the hooks unchanged

  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// INPUT_MOUSE (MOUSEINPUT). `mouse_data` is the DWORD of the record: a wheel delta is its
// signed value in two's complement (a notch down is 0xFFFFFF88).
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

// One INPUT record.
using Input = std::variant<KeyboardInput, MouseInput>;

// SendInput: the number of records the system inserted into the input stream, from the
// first on; fewer than given when it refused the rest (input blocked by another process, a
// desktop the caller may not reach), 0 when it took none. The records a call inserts reach
// the input stream together: no other input comes between them. Keyboard records first go
// through the low-level keyboard hooks, marked injected. The call returns once the records
// have been handled.
std::uint32_t send_input(std::span<const Input> inputs, World& w = world());

// --- Low-level keyboard hook chain ---------------------------------------------------------

// KBDLLHOOKSTRUCT.flags
inline constexpr std::uint32_t kLlkhfExtended = 0x01;
inline constexpr std::uint32_t kLlkhfLowerIlInjected = 0x02;
inline constexpr std::uint32_t kLlkhfInjected = 0x10;
inline constexpr std::uint32_t kLlkhfAltDown = 0x20;
inline constexpr std::uint32_t kLlkhfUp = 0x80;

// The message (wParam) a hook procedure gets.
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;

// What a hook procedure sees of one key event (wParam and KBDLLHOOKSTRUCT).
struct KeyboardHookEvent {
  std::uint32_t message = kWmKeyDown;
  std::uint32_t vk = 0;  // vkCode: modifiers as their left or right key (VK_LCONTROL, ...)
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  bool up() const { return (flags & kLlkhfUp) != 0; }
  bool injected() const { return (flags & kLlkhfInjected) != 0; }

  friend bool operator==(const KeyboardHookEvent&, const KeyboardHookEvent&) = default;
};

// HC_ACTION: the only code a low-level keyboard hook procedure is called with.
inline constexpr int kHcAction = 0;

// LowLevelKeyboardProc(nCode, wParam, lParam): the LRESULT. To let the event go on, a
// procedure returns what `call_next_hook_ex` answers; a nonzero result swallows the event
// (no later hook, no key state, no application); 0 without calling the next hook lets the
// application have it but keeps it from the hooks after this one.
using LowLevelKeyboardProc = std::function<std::int64_t(int code, const KeyboardHookEvent& event)>;

// CallNextHookEx(NULL, nCode, wParam, lParam) from inside a hook procedure: runs the rest of
// the chain (each hook on its own thread, under the system time-out) and gives its result;
// 0 at the end of the chain, or when called outside a procedure.
std::int64_t call_next_hook_ex(int code, const KeyboardHookEvent& event);

// An installed WH_KEYBOARD_LL hook. Unhooking (or destroying the last copy) is
// UnhookWindowsHookEx; once it returns the procedure is not running and never runs again,
// unless it is called from the procedure itself or on the owner thread.
class KeyboardHook {
 public:
  // Whether this holds a hook that was installed (it may have been unhooked since).
  bool valid() const { return obj_ != nullptr; }
  // UnhookWindowsHookEx: false when it was unhooked already (through any copy) or the
  // system removed it (time-out, end of its thread).
  bool unhook() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::KeyboardHookEntry> obj_;
};

// SetWindowsHookExW(WH_KEYBOARD_LL, proc, NULL, 0): installs the procedure at the head of
// the chain (the hook installed last sees an event first), owned by the calling thread. The
// procedure runs only on that thread, inside its GetMessageW or PeekMessageW calls (or
// directly when that thread is the one whose input is delivered), one event at a time. A
// thread that does not answer within the system time-out is skipped for that event and its
// hook is removed silently, as Windows does; the end of the owner thread removes its hooks.
// The error is the Win32 code of a refusal.
Win32Result<KeyboardHook> set_windows_hook_ex_keyboard_ll(LowLevelKeyboardProc proc, World& w = world());

// --- Key state -----------------------------------------------------------------------------

// GetAsyncKeyState(vk): the high bit (0x8000) while the key or mouse button is down,
// whether the input was physical or injected; the generic VK_SHIFT, VK_CONTROL and VK_MENU
// follow either of their two keys. The low bit is never set.
std::int16_t get_async_key_state(int vk, World& w = world());

// --- Physical cursor and DPI awareness -----------------------------------------------------

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// GetPhysicalCursorPos: the cursor in physical screen coordinates.
Win32Result<Point> get_physical_cursor_pos(World& w = world());
// SetPhysicalCursorPos: moves the cursor; it stops at the screen's edges.
Win32Result<void> set_physical_cursor_pos(std::int32_t x, std::int32_t y, World& w = world());

// DPI_AWARENESS_CONTEXT values (the pseudo handles).
using DpiAwarenessContext = std::intptr_t;
inline constexpr DpiAwarenessContext kDpiAwarenessContextUnaware = -1;
inline constexpr DpiAwarenessContext kDpiAwarenessContextSystemAware = -2;
inline constexpr DpiAwarenessContext kDpiAwarenessContextPerMonitorAware = -3;
inline constexpr DpiAwarenessContext kDpiAwarenessContextPerMonitorAwareV2 = -4;
inline constexpr DpiAwarenessContext kDpiAwarenessContextUnawareGdiScaled = -5;

// GetThreadDpiAwarenessContext: the calling thread's context; none for a NULL answer.
std::optional<DpiAwarenessContext> get_thread_dpi_awareness_context(World& w = world());
// SetThreadDpiAwarenessContext: the calling thread's previous context, or the error of a
// NULL answer (ERROR_INVALID_PARAMETER for a context that is not one of the five).
Win32Result<DpiAwarenessContext> set_thread_dpi_awareness_context(DpiAwarenessContext context,
                                                                  World& w = world());

// --- Session -------------------------------------------------------------------------------

// LockWorkStation: the request to lock the session was started, or the Win32 error.
Win32Result<void> lock_work_station(World& w = world());

}  // namespace quelto::winport
