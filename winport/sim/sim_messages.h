#pragma once
// The simulation's per-thread message queues and WinEvent hooks (messages.h, win_event.h).
// Part of the host state (SimSystem), guarded by the core's mutex.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "base/clock.h"
#include "winport/messages.h"
#include "winport/win_event.h"

namespace quelto::winport::detail {

class SimCore;

struct WinEventHookObject {
  std::shared_ptr<SimCore> core;
  WinEventHookId id = 0;
  bool removed = false;  // guarded by the core's mutex
  ~WinEventHookObject();
};

struct WinEventHookEntry {
  std::uint32_t event_min = 0;
  std::uint32_t event_max = 0;
  ProcessId pid = 0;              // 0: every process
  std::uint32_t thread_id = 0;    // 0: every thread
  std::uint32_t flags = 0;
  std::uint32_t owner_thread = 0;  // the registering thread, where the callbacks run
  std::shared_ptr<WinEventProc> proc;
};

struct PendingWinEvent {
  WinEventHookId hook = 0;
  std::uint32_t event = 0;
  WindowHandle hwnd = 0;
  std::int32_t id_object = 0;
  std::int32_t id_child = 0;
  std::uint32_t event_thread = 0;
  std::uint32_t event_time = 0;
};

struct ThreadQueue {
  std::deque<PendingWinEvent> events;  // callbacks waiting for the thread's next PeekMessageW
  std::deque<Msg> posted;
  // Notified (under the core's mutex) when a message is posted or a hook call sent to the
  // thread, for its GetMessageW; one per thread, so a post wakes only the thread it is for.
  std::condition_variable wake;
};

// A thread timer (SetTimer without a window).
struct ThreadTimer {
  std::uint32_t thread = 0;
  base::Clock::Duration period{};
  base::Clock::Instant due{};
};

// Where a WinEvent comes from: the process and thread that own the object.
struct WinEventSource {
  ProcessId pid = 0;
  std::uint32_t thread_id = 0;
};

// GetTickCount's milliseconds at `now` of the world's clock.
std::uint32_t tick_count(base::Clock::Instant now);

struct SimMessages {
  std::map<WinEventHookId, WinEventHookEntry> hooks;
  std::map<std::uint32_t, ThreadQueue> queues;  // by thread id
  WinEventHookId next_hook = 0x4A000;
  std::map<std::uint64_t, ThreadTimer> timers;  // by id
  std::uint64_t next_timer = 1;
  // By thread: how often its GetMessageW found nothing to hand out and went to wait
  // (SystemSim::wait_for_idle_message_loop); notified on each.
  std::map<std::uint32_t, std::uint64_t> idle_waits;
  std::condition_variable idle_cv;

  // Queues `event` on the thread of every hook that it concerns.
  void raise_locked(const PendingWinEvent& event, const WinEventSource& source);
  // Removes a hook and the callbacks still waiting for it.
  void remove_hook_locked(WinEventHookId id);
  // Wakes the GetMessageW of `thread`.
  void wake_locked(std::uint32_t thread) { queues[thread].wake.notify_all(); }
  // The wake-up of `thread`, for a notify after the core's mutex is let go (so the woken
  // thread does not run only to wait for that mutex). Queues are never removed.
  std::condition_variable& wake_of_locked(std::uint32_t thread) { return queues[thread].wake; }
};

}  // namespace quelto::winport::detail
