// Top-level windows, their show state, the foreground lock and the process snapshot of the
// port (window_show.h) over the simulated world.

#include "winport/window_show.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "winport/messages.h"
#include "winport/sim/app_shell_sim.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_system.h"

namespace quelto::winport {

namespace {

// The id of this process, compared with a window's pid to tell this process's own windows from
// those of other programs.
std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Keeps what follows the last backslash or slash, so Windows and POSIX paths both reduce to a file
// name: "C:\\App\\App.exe" gives "App.exe", and a path with no separator is returned whole.
std::string image_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

// --- World ----------------------------------------------------------------------------------

std::vector<WindowHandle> World::windows_top_down() const {
  // z_order_ keeps the foreground window at its back, so reversing it lists the front window
  // first. Windows that were never put in z_order_ follow, in the map's handle order.
  std::lock_guard g(m_);
  std::vector<WindowHandle> out(z_order_.rbegin(), z_order_.rend());
  for (const auto& [handle, window] : windows_) {
    if (std::find(z_order_.begin(), z_order_.end(), handle) == z_order_.end()) out.push_back(handle);
  }
  return out;
}

// The change callback runs while the world lock is held, so it should only edit the WindowInfo it
// is given. For an unknown handle the callback is not called and the result is false.
bool World::update_window(WindowHandle handle, const std::function<void(WindowInfo&)>& change) {
  std::lock_guard g(m_);
  auto it = windows_.find(handle);
  if (it == windows_.end()) return false;
  change(it->second.info);
  return true;
}

// --- Window queries -------------------------------------------------------------------------

void enum_windows(const std::function<bool(WindowHandle)>& callback, World& w) {
  // Walks a copy of the handle list and calls back without the world lock, so the callback may
  // create or destroy windows. Returning false from the callback ends the walk.
  for (WindowHandle h : w.windows_top_down()) {
    if (!w.window(h)) continue;  // gone since the walk began
    if (!callback(h)) return;
  }
}

// Counts UTF-16 code units, not UTF-8 bytes: a title of "微信" is 6 bytes but gives 2. An unknown
// window gives 0, as do the other queries below.
std::size_t get_window_text_length(WindowHandle window, World& w) {
  auto info = w.window(window);
  return info ? base::utf8_to_utf16(info->title).size() : 0;
}

WindowHandle get_window_owner(WindowHandle window, World& w) {
  auto info = w.window(window);
  return info ? info->owner : 0;
}

std::uint32_t get_window_ex_style(WindowHandle window, World& w) {
  auto info = w.window(window);
  return info ? info->ex_style : 0;
}

bool is_window_visible(WindowHandle window, World& w) {
  auto info = w.window(window);
  return info && info->visible;
}

bool is_iconic(WindowHandle window, World& w) {
  auto info = w.window(window);
  return info && info->minimized;
}

// Returns the visibility before the change, not success. An unknown handle leaves was_visible
// false, the same answer as for a hidden window. In the test, a hidden window shown with kSwShow
// returns false, and a later kSwMinimize returns true.
bool show_window(WindowHandle window, std::int32_t command, World& w) {
  bool was_visible = false;
  w.update_window(window, [&](WindowInfo& info) {
    was_visible = info.visible;
    switch (command) {
      case kSwHide:
        info.visible = false;
        break;
      case kSwShowNormal:
      case kSwRestore:
        info.visible = true;
        info.minimized = false;
        break;
      // A minimized window still counts as visible; only kSwHide clears the flag.
      case kSwShowMinimized:
      case kSwMinimize:
        info.visible = true;
        info.minimized = true;
        break;
      default:  // SW_SHOW and the rest: shown in its current state
        info.visible = true;
        break;
    }
  });
  return was_visible;
}

// The pair is stored with the smaller id first, so attach(9, 5) and detach(5, 9) name the same
// link. Zero ids and attaching a thread to itself are refused. Detaching a pair that is not
// attached returns false and logs nothing. The log keeps the caller's order, so attach(9, 5) logs
// "attach 9 5".
bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach, World& w) {
  if (from == 0 || to == 0 || from == to) return false;
  detail::AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  const auto key = std::pair{std::min(from, to), std::max(from, to)};
  if (attach) {
    s.attached.insert(key);
  } else if (s.attached.erase(key) == 0) {
    return false;
  }
  s.attach_log.push_back((attach ? "attach " : "detach ") + std::to_string(from) + " " + std::to_string(to));
  return true;
}

namespace {

// Whether the calling thread may set the foreground window now (the foreground lock).
bool may_set_foreground(World& w, detail::AppShellState& s) {
  // The caller must hold s.m. The call is allowed when the lock is off, when allowed_by_foreground
  // is set, when there is no foreground window, when that window is gone, or when it belongs to
  // this process. Otherwise it is allowed only when the calling thread's input is attached to the
  // front window's thread.
  if (!s.foreground_lock || s.allowed_by_foreground) return true;
  const WindowHandle front = w.foreground();
  if (front == 0) return true;
  auto info = w.window(front);
  if (!info || info->pid == self_pid()) return true;
  const std::uint32_t front_thread = w.window_thread(front);
  const std::uint32_t me = current_thread_id();
  // The key is ordered the same way as in attach_thread_input, so the order of the two ids does
  // not matter.
  return s.attached.contains(std::pair{std::min(front_thread, me), std::max(front_thread, me)});
}

}  // namespace

// Records the pid only when the caller could take the foreground itself right now. A refusal
// records nothing.
bool allow_set_foreground_window(std::uint32_t pid, World& w) {
  detail::AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  if (!may_set_foreground(w, s)) return false;
  s.allowed_pids.insert(pid);
  return true;
}

bool set_foreground_window(WindowHandle window, World& w) {
  // An unknown window fails before the lock is checked, and the failure is not counted as a
  // refusal.
  if (!w.window(window)) return false;
  detail::AppShellState& s = detail::app_shell_state(w);
  {
    std::lock_guard g(s.m);
    // Each refusal is counted in refused_foreground; the test expects 2 after two refused calls.
    if (!may_set_foreground(w, s)) {
      ++s.refused_foreground;
      return false;
    }
  }
  // s.m is released first, and the world call takes its own lock.
  return w.set_foreground(window);
}

// --- Process snapshot -----------------------------------------------------------------------

struct ProcessSnapshotAccess {
  static ProcessSnapshot make(std::vector<ProcessEntry> entries, std::optional<std::size_t> fail_at,
                              std::uint32_t code) {
    ProcessSnapshot s;
    s.entries_ = std::move(entries);
    s.fail_at_ = fail_at;
    s.fail_code_ = code;
    return s;
  }
};

// An armed failure wins once position_ reaches fail_at_. With fail_at_ 1, the first call returns
// the first entry and every later call fails with fail_code_, even past the end. Without a
// failure, the walk ends with kErrorNoMoreFiles.
Win32Result<ProcessEntry> ProcessSnapshot::next() {
  if (fail_at_ && position_ >= *fail_at_) return base::fail(fail_code_);
  if (position_ >= entries_.size()) return base::fail(kErrorNoMoreFiles);
  return entries_[position_++];
}

Win32Result<ProcessSnapshot> create_process_snapshot(World& w) {
  detail::AppShellState& s = detail::app_shell_state(w);
  std::optional<std::size_t> fail_at;
  std::uint32_t fail_code = 0;
  {
    std::lock_guard g(s.m);
    // A failure armed for the snapshot call makes the whole call fail before any entries are
    // gathered.
    if (auto code = s.take_failure_locked("CreateToolhelp32Snapshot")) {
      return base::fail(static_cast<std::uint32_t>(*code));
    }
    // A walk error comes after the first entry.
    if (auto code = s.take_failure_locked("Process32NextW")) {
      fail_at = 1;
      fail_code = static_cast<std::uint32_t>(*code);
    }
  }
  std::vector<ProcessEntry> entries;
  std::set<std::uint32_t> seen;
  // Skips pid 0 and pids already seen, so the first entry for a pid wins. This process is added
  // first, which keeps it ahead of any simulated process that has the same pid.
  auto add = [&](std::uint32_t pid, std::string_view exe, std::uint32_t parent) {
    if (pid == 0 || !seen.insert(pid).second) return;
    entries.push_back(ProcessEntry{pid, image_file_name(exe), parent});
  };
  // Only the pid and exe of this program window are used.
  const WindowInfo self = program_window("", "");
  add(self.pid, self.exe, static_cast<std::uint32_t>(::getppid()));
  auto core = sim_core_of(w);
  std::lock_guard g(core->m);
  const auto now = core->clock.now();
  // Called with core->m held, as the _locked suffix asks. After it runs, only processes that have
  // started and have not exited at `now` are listed.
  core->system->adopt_real_descendants_locked(now);
  for (const auto& [pid, process] : core->system->processes) {
    if (process->started && !process->exited(now)) add(pid, process->image, process->parent);
  }
  return ProcessSnapshotAccess::make(std::move(entries), fail_at, fail_code);
}

}  // namespace quelto::winport
