#pragma once
// Top-level windows as a program walks and raises them: EnumWindows, the title's length
// (GetWindowTextLengthW), the owner (GetWindow(GW_OWNER)), the extended style
// (GetWindowLongPtrW(GWL_EXSTYLE)), IsWindowVisible, IsIconic, ShowWindow,
// AttachThreadInput, AllowSetForegroundWindow and SetForegroundWindow under the foreground
// lock; and the process snapshot (CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS),
// Process32FirstW/NextW). A window's class, thread and process are asked through
// window_query.h, the calling thread's id through messages.h.
//
// The foreground lock as Windows applies it: SetForegroundWindow succeeds when there is
// no foreground window, when the foreground window belongs to the calling process, when
// the calling thread's input is attached to the foreground window's thread, when the
// foreground process allowed the caller (AllowSetForegroundWindow), or while the lock is
// off; otherwise it is refused (false) and the window only flashes. The simulation keeps
// the lock on unless a test turns it off (docs/simulation.md).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "winport/shell_execute.h"
#include "winport/win32_errors.h"
#include "winport/world.h"

namespace quelto::winport {

// ShowWindow commands beyond those of shell_execute.h.
inline constexpr std::int32_t kSwShowMinimized = 2;
inline constexpr std::int32_t kSwShow = 5;
inline constexpr std::int32_t kSwMinimize = 6;
inline constexpr std::int32_t kSwRestore = 9;

inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;

// EnumWindows: calls `callback` for each top-level window, the topmost first, until it
// returns false.
void enum_windows(const std::function<bool(WindowHandle)>& callback, World& w = world());

// GetWindowTextLengthW: 0 for an untitled window (and an unknown one).
std::size_t get_window_text_length(WindowHandle window, World& w = world());
// GetWindow(GW_OWNER): 0 without an owner.
WindowHandle get_window_owner(WindowHandle window, World& w = world());
// GetWindowLongPtrW(GWL_EXSTYLE).
std::uint32_t get_window_ex_style(WindowHandle window, World& w = world());
bool is_window_visible(WindowHandle window, World& w = world());
bool is_iconic(WindowHandle window, World& w = world());
// ShowWindow: whether the window was visible before.
bool show_window(WindowHandle window, std::int32_t command, World& w = world());

// AttachThreadInput(from, to, attach): false (ERROR_INVALID_PARAMETER) for a thread
// attached to itself, a zero id, or a detach of threads that are not attached.
bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach, World& w = world());

// AllowSetForegroundWindow(pid): false (ERROR_ACCESS_DENIED) unless the calling process
// could itself set the foreground window now.
bool allow_set_foreground_window(std::uint32_t pid, World& w = world());

// SetForegroundWindow under the foreground lock (see above).
bool set_foreground_window(WindowHandle window, World& w = world());

// One entry of a process snapshot (PROCESSENTRY32W).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_file;          // the image's file name, without its folder
  std::uint32_t parent_pid = 0;  // th32ParentProcessID: 0 when not known
};

// A process snapshot: the processes running when it was taken.
class ProcessSnapshot {
 public:
  // Process32FirstW / Process32NextW: the next entry, or kErrorNoMoreFiles.
  Win32Result<ProcessEntry> next();

 private:
  friend struct ProcessSnapshotAccess;
  std::vector<ProcessEntry> entries_;
  std::size_t position_ = 0;
  std::optional<std::size_t> fail_at_;  // a walk error at this position
  std::uint32_t fail_code_ = 0;
};

// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0): this program and every process of the
// process table that is still running.
Win32Result<ProcessSnapshot> create_process_snapshot(World& w = world());

}  // namespace quelto::winport
