#pragma once
// Raw Input and the message-only windows that receive it, as the program reaches them on
// Windows: GetModuleHandleW, RegisterClassW / UnregisterClassW, CreateWindowExW with
// HWND_MESSAGE, DestroyWindow, PostMessageW, PostQuitMessage, GetMessageW, DefWindowProcW;
// RegisterRawInputDevices, GetRawInputDeviceList, GetRawInputDeviceInfoW(RIDI_DEVICENAME)
// and GetRawInputData(RID_INPUT).
//
// Here the devices are the simulated machine's (docs/simulation.md): its keyboard and the
// HID interface of each paired remote. A window registered for a device's usage gets
// WM_INPUT for each block the device sends and, with RIDEV_DEVNOTIFY, WM_INPUT_DEVICE_CHANGE
// as devices arrive and leave. A window's procedure runs on the thread that created the
// window, inside DispatchMessageW (posted messages) or DestroyWindow (WM_DESTROY).
//
// Failures are the Win32 error code GetLastError gives.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "winport/messages.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

// --- Window messages -----------------------------------------------------------------------

inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmInputDeviceChange = 0x00FE;
inline constexpr std::uint32_t kWmInput = 0x00FF;

// WM_INPUT_DEVICE_CHANGE's wParam.
inline constexpr std::uint64_t kGidcArrival = 1;
inline constexpr std::uint64_t kGidcRemoval = 2;
// WM_INPUT's wParam: the input came while the window was not in the foreground.
inline constexpr std::uint64_t kRimInput = 0;
inline constexpr std::uint64_t kRimInputSink = 1;

inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorClassDoesNotExist = 1411;
inline constexpr std::uint32_t kErrorClassHasWindows = 1412;

// HINSTANCE / HMODULE.
using ModuleHandle = std::uint64_t;

// A window procedure: (hwnd, message, wParam, lParam) → LRESULT.
using WindowProc = std::function<std::int64_t(WindowHandle hwnd, std::uint32_t message, std::uint64_t wparam,
                                              std::int64_t lparam)>;

// GetModuleHandleW(NULL): the executable's module.
Win32Result<ModuleHandle> get_module_handle(World& w = world());

// RegisterClassW with style 0, no extra bytes, no icon, cursor, brush or menu: the class
// atom. ERROR_CLASS_ALREADY_EXISTS when the process has a class of that name.
Win32Result<std::uint16_t> register_class(const std::string& class_name, WindowProc proc, ModuleHandle instance,
                                          World& w = world());
// UnregisterClassW: ERROR_CLASS_DOES_NOT_EXIST for an unknown name, ERROR_CLASS_HAS_WINDOWS
// while a window of the class exists.
Win32Result<void> unregister_class(const std::string& class_name, ModuleHandle instance, World& w = world());

// CreateWindowExW(0, class, name, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, instance, NULL): a
// message-only window owned by the calling thread (never shown, never in the foreground,
// not among the top-level windows). ERROR_CANNOT_FIND_WND_CLASS (1407) for an unknown class.
Win32Result<WindowHandle> create_message_window(const std::string& class_name, const std::string& window_name,
                                                ModuleHandle instance, World& w = world());
// DestroyWindow: runs the procedure with WM_DESTROY, then the window is gone. Only the
// owning thread may destroy it (ERROR_ACCESS_DENIED otherwise); ERROR_INVALID_WINDOW_HANDLE
// for an unknown window.
Win32Result<void> destroy_window(WindowHandle hwnd, World& w = world());
// PostMessageW to a window: queued on its thread. ERROR_INVALID_WINDOW_HANDLE for a window
// that does not exist (any more).
Win32Result<void> post_message(WindowHandle hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                               World& w = world());
// PostQuitMessage(code): the calling thread's next GetMessageW, once nothing else is
// queued, gives WM_QUIT.
void post_quit_message(int exit_code, World& w = world());
// GetMessageW(&msg, NULL, 0, 0): blocks until a message for the calling thread is queued;
// 1 with the message, 0 for WM_QUIT, -1 when the call failed.
int get_message(Msg& msg, World& w = world());
// DefWindowProcW: 0 for the messages these windows see.
std::int64_t def_window_proc(WindowHandle hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);

// --- Raw input -----------------------------------------------------------------------------

// RAWINPUTDEVICE.dwFlags
inline constexpr std::uint32_t kRidevRemove = 0x00000001;
inline constexpr std::uint32_t kRidevInputSink = 0x00000100;
inline constexpr std::uint32_t kRidevDevNotify = 0x00002000;

// RAWINPUTHEADER.dwType and RID_DEVICE_INFO's types.
inline constexpr std::uint32_t kRimTypeMouse = 0;
inline constexpr std::uint32_t kRimTypeKeyboard = 1;
inline constexpr std::uint32_t kRimTypeHid = 2;

// Sizes of the 64-bit records.
inline constexpr std::uint32_t kRawInputHeaderSize = 24;      // RAWINPUTHEADER
inline constexpr std::uint32_t kRawInputDeviceListSize = 16;  // RAWINPUTDEVICELIST

// HANDLE of a raw input device (RAWINPUTHEADER.hDevice); 0 is none.
using RawDeviceHandle = std::uint64_t;
// HRAWINPUT: WM_INPUT's lParam.
using RawInputHandle = std::int64_t;

struct RawInputDevice {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::uint32_t flags = 0;
  WindowHandle target = 0;
};

struct RawInputDeviceListEntry {
  RawDeviceHandle device = 0;
  std::uint32_t type = kRimTypeHid;

  friend bool operator==(const RawInputDeviceListEntry&, const RawInputDeviceListEntry&) = default;
};

// RegisterRawInputDevices: the process's registration for each usage pair (a later one
// replaces an earlier one for the same pair; RIDEV_REMOVE takes it away and needs target
// 0). ERROR_INVALID_PARAMETER for RIDEV_INPUTSINK without a target, RIDEV_REMOVE with one,
// or a record size other than 16 (`record_size`).
Win32Result<void> register_raw_input_devices(std::span<const RawInputDevice> devices, std::uint32_t record_size = 16,
                                             World& w = world());

// GetRawInputDeviceList(NULL, &count, entry_size): the number of devices present.
// ERROR_INVALID_PARAMETER when `entry_size` is not 16.
Win32Result<std::uint32_t> get_raw_input_device_count(std::uint32_t entry_size, World& w = world());
// GetRawInputDeviceList(buffer of `capacity` entries, &capacity, entry_size): the devices in
// the system's order. ERROR_INSUFFICIENT_BUFFER when more are present than fit.
Win32Result<std::vector<RawInputDeviceListEntry>> get_raw_input_device_list(std::uint32_t capacity,
                                                                            std::uint32_t entry_size,
                                                                            World& w = world());

// GetRawInputDeviceInfoW(device, RIDI_DEVICENAME, NULL, &size): the name's length in UTF-16
// units with its NUL. ERROR_INVALID_HANDLE for a handle the system never gave; a device
// that has left keeps its name.
Win32Result<std::uint32_t> get_raw_input_device_name_size(RawDeviceHandle device, World& w = world());
// The same with a buffer of `capacity` units: the units written (the name and its NUL).
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
Win32Result<std::u16string> get_raw_input_device_name(RawDeviceHandle device, std::uint32_t capacity,
                                                      World& w = world());

// GetRawInputData(handle, RID_INPUT, NULL, &size, header_size): the block's size in bytes.
// ERROR_INVALID_HANDLE for a handle that names no block; ERROR_INVALID_PARAMETER for a
// header size other than 24.
Win32Result<std::uint32_t> get_raw_input_data_size(RawInputHandle input, std::uint32_t header_size,
                                                   World& w = world());
// The same with a buffer of `capacity` bytes: the RAWINPUT block (header, then the body),
// byte for byte. ERROR_INSUFFICIENT_BUFFER when it does not fit.
Win32Result<std::vector<std::uint8_t>> get_raw_input_data(RawInputHandle input, std::uint32_t capacity,
                                                          std::uint32_t header_size, World& w = world());

}  // namespace quelto::winport
