#pragma once
// A thread's message queue (PeekMessageW, TranslateMessage, DispatchMessageW,
// PostThreadMessageW, GetCurrentThreadId) and its thread timers (SetTimer and KillTimer
// without a window). As on Windows, a thread has a queue once it has
// called one of these (or registered a WinEvent hook), and the out-of-context WinEvent
// callbacks meant for it run inside its PeekMessageW calls (win_event.h).

#include <cstdint>
#include <optional>

#include "winport/process_handle.h"
#include "winport/world.h"

namespace quelto::winport {

// MSG.
struct Msg {
  WindowHandle hwnd = 0;  // 0: a thread message
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::uint32_t time = 0;  // milliseconds of the world's clock, as GetTickCount counts

  friend bool operator==(const Msg&, const Msg&) = default;
};

// PeekMessageW's removal flags.
inline constexpr std::uint32_t kPmNoRemove = 0x0000;
inline constexpr std::uint32_t kPmRemove = 0x0001;

// WM_USER: the first message number a program may use for its own thread messages.
inline constexpr std::uint32_t kWmUser = 0x0400;

// WM_TIMER: a thread timer is due (wParam: its id).
inline constexpr std::uint32_t kWmTimer = 0x0113;

inline constexpr std::uint32_t kErrorInvalidThreadId = 1444;

// GetCurrentThreadId.
std::uint32_t current_thread_id();

// PeekMessageW(&msg, hwnd, min, max, remove): first runs the WinEvent callbacks waiting for
// this thread, then gives the first waiting message of the calling thread whose window
// (hwnd 0: any) and number (min = max = 0: any) match, removed from the queue with
// PM_REMOVE; nullopt when there is none. Never blocks.
std::optional<Msg> peek_message(WindowHandle hwnd, std::uint32_t min, std::uint32_t max, std::uint32_t remove,
                                World& w = world());
// GetMessageTime: the time of the last message the calling thread took from its queue
// (GetMessageW, or PeekMessageW with PM_REMOVE); 0 before the first.
std::uint32_t get_message_time();
// TranslateMessage: true when the message was a key message that produced characters;
// nothing here does.
bool translate_message(const Msg& msg);
// DispatchMessageW: the window procedure's result. Thread messages and windows without a
// procedure of this program answer 0.
std::int64_t dispatch_message(const Msg& msg, World& w = world());
// PostThreadMessageW: ERROR_INVALID_THREAD_ID when the thread has no message queue.
Win32Result<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam,
                                      std::int64_t lparam, World& w = world());

// SetTimer(NULL, 0, elapse, NULL): a timer of the calling thread, which gets WM_TIMER with
// the timer's id through GetMessageW / PeekMessageW each time `elapse_ms` (at least 10) has
// passed on the world's clock, once nothing else is queued; missed periods do not pile up.
// The id, never 0.
Win32Result<std::uint64_t> set_thread_timer(std::uint32_t elapse_ms, World& w = world());
// KillTimer(NULL, id): false for an id that names no timer of the calling thread.
bool kill_thread_timer(std::uint64_t id, World& w = world());

}  // namespace quelto::winport
