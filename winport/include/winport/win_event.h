#pragma once
// WinEvent hooks (SetWinEventHook, UnhookWinEvent). Only out-of-context hooks exist here:
// the callback runs on the thread that registered the hook, inside its PeekMessageW calls
// (messages.h), for events of the processes and threads the hook names.

#include <cstdint>
#include <functional>
#include <memory>

#include "winport/process_handle.h"
#include "winport/world.h"

namespace quelto::winport {

// Events.
inline constexpr std::uint32_t kEventSystemForeground = 0x0003;
inline constexpr std::uint32_t kEventObjectCreate = 0x8000;
inline constexpr std::uint32_t kEventObjectDestroy = 0x8001;

// SetWinEventHook's flags.
inline constexpr std::uint32_t kWinEventOutOfContext = 0x0000;
inline constexpr std::uint32_t kWinEventSkipOwnThread = 0x0001;
inline constexpr std::uint32_t kWinEventSkipOwnProcess = 0x0002;
inline constexpr std::uint32_t kWinEventInContext = 0x0004;

// Object ids: OBJID_WINDOW (the window itself) and CHILDID_SELF.
inline constexpr std::int32_t kObjIdWindow = 0;
inline constexpr std::int32_t kChildIdSelf = 0;

inline constexpr std::uint32_t kErrorInvalidHookFilter = 1426;
inline constexpr std::uint32_t kErrorHookNeedsHmod = 1428;

// HWINEVENTHOOK.
using WinEventHookId = std::uint64_t;

// WINEVENTPROC(hook, event, hwnd, id_object, id_child, event_thread, event_time).
using WinEventProc = std::function<void(WinEventHookId hook, std::uint32_t event, WindowHandle hwnd,
                                        std::int32_t id_object, std::int32_t id_child, std::uint32_t event_thread,
                                        std::uint32_t event_time)>;

namespace detail {
struct WinEventHookObject;
}  // namespace detail

// A registered hook. unhook() is UnhookWinEvent; dropping the last copy of a hook still
// registered removes it too (as the end of its thread does on Windows).
class WinEventHook {
 public:
  bool valid() const { return obj_ != nullptr; }
  WinEventHookId id() const;
  // UnhookWinEvent: false when the hook is no longer registered or the call fails.
  bool unhook() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::WinEventHookObject> obj_;
};

// SetWinEventHook(event_min, event_max, nullptr, proc, pid, thread_id, flags): pid and
// thread 0 mean every process and thread. Fails (the hook is refused) with
// ERROR_INVALID_HOOK_FILTER when event_min > event_max, ERROR_HOOK_NEEDS_HMOD for an
// in-context hook (none can be given here).
Win32Result<WinEventHook> set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                             ProcessId pid, std::uint32_t thread_id, std::uint32_t flags,
                                             World& w = world());

}  // namespace quelto::winport
