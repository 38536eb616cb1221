// The threads' message queues and out-of-context WinEvent hooks over the simulated world.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "winport/messages.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_input.h"
#include "winport/sim/sim_messages.h"
#include "winport/sim/sim_raw_input.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/system_sim.h"
#include "winport/win_event.h"

namespace quelto::winport {

using detail::Access;

namespace detail {

// Milliseconds since the clock's epoch, cut to 32 bits, so the value wraps as GetTickCount does:
// 2^32 + 5 ms gives 5.
std::uint32_t tick_count(base::Clock::Instant now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return static_cast<std::uint32_t>(ms);
}

// A hook gets the event only when the event number lies inside its inclusive range and its pid and
// thread filters (0 matches any) and skip flags allow it. Each matching hook gets its own copy
// tagged with the hook's id, queued on the hook's owner thread and run by that thread's
// peek_message. Nothing is woken here.
void SimMessages::raise_locked(const PendingWinEvent& event, const WinEventSource& source) {
  for (const auto& [id, hook] : hooks) {
    if (event.event < hook.event_min || event.event > hook.event_max) continue;
    if (hook.pid != 0 && hook.pid != source.pid) continue;
    if (hook.thread_id != 0 && hook.thread_id != source.thread_id) continue;
    // The skip-own-process flag compares the event's source with this process's id, not with the
    // hook's.
    if ((hook.flags & kWinEventSkipOwnProcess) != 0 && source.pid == current_process_id()) continue;
    if ((hook.flags & kWinEventSkipOwnThread) != 0 && source.thread_id == hook.owner_thread) continue;
    PendingWinEvent queued = event;
    queued.hook = id;
    queues[hook.owner_thread].events.push_back(queued);
  }
}

// Also drops the owner's queued callbacks for this hook, so a later peek_message never runs them.
// An unknown id does nothing.
void SimMessages::remove_hook_locked(WinEventHookId id) {
  auto it = hooks.find(id);
  if (it == hooks.end()) return;
  auto queue = queues.find(it->second.owner_thread);
  if (queue != queues.end()) std::erase_if(queue->second.events, [id](const PendingWinEvent& e) { return e.hook == id; });
  hooks.erase(it);
}

// A null core means the hook was never registered. If unhook has already run, `removed` makes this
// destructor do nothing.
WinEventHookObject::~WinEventHookObject() {
  if (!core) return;
  std::shared_ptr<WinEventProc> proc;  // destroyed after the lock
  std::lock_guard g(core->m);
  if (removed) return;
  if (auto it = core->system->messages.hooks.find(id); it != core->system->messages.hooks.end()) {
    // Holding a copy of the callable here means its last reference can be released only after the
    // guard lets go of the mutex.
    proc = it->second.proc;
  }
  core->system->messages.remove_hook_locked(id);
}

}  // namespace detail

namespace {

// Failures that carry a Win32 code pass that code on. Every other failure kind becomes
// kErrorGenFailure.
std::uint32_t message_call_error(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

// A window of 0 matches any window. A min and max that are both 0 mean no message filter;
// otherwise the range is inclusive.
bool message_matches(const Msg& msg, WindowHandle hwnd, std::uint32_t min, std::uint32_t max) {
  if (hwnd != 0 && msg.hwnd != hwnd) return false;
  if (min == 0 && max == 0) return true;
  return msg.message >= min && msg.message <= max;
}

}  // namespace

// This id keys the queues, hooks and timers, and it is the id that post_thread_message expects.
std::uint32_t current_thread_id() {
  // Asked on every step of the input road: one system call per thread, not per step.
  thread_local const auto id = static_cast<std::uint32_t>(::gettid());
  return id;
}

// --- WinEvent hooks ---------------------------------------------------------------------------

Win32Result<WinEventHook> set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                             ProcessId pid, std::uint32_t thread_id, std::uint32_t flags, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetWinEventHook", -1)) return base::fail(message_call_error(*f));
  // The checks run in this order: the core's failure injection, the range, the in-context flag,
  // then the callable. An empty proc with a bad range therefore reports kErrorInvalidHookFilter.
  if (event_min > event_max) return base::fail(kErrorInvalidHookFilter);
  if ((flags & kWinEventInContext) != 0) return base::fail(kErrorHookNeedsHmod);
  if (!proc) return base::fail(kErrorInvalidParameter);
  auto object = std::make_shared<detail::WinEventHookObject>();
  object->core = core;
  std::lock_guard g(core->m);
  detail::SimMessages& messages = core->system->messages;
  // Ids start at 0x4A000 and only grow, so a removed hook's id is never given to a new hook.
  object->id = messages.next_hook++;
  detail::WinEventHookEntry entry;
  entry.event_min = event_min;
  entry.event_max = event_max;
  entry.pid = pid;
  entry.thread_id = thread_id;
  entry.flags = flags;
  // Callbacks run only on this thread, from its own peek_message calls.
  entry.owner_thread = current_thread_id();
  entry.proc = std::make_shared<WinEventProc>(std::move(proc));
  messages.hooks.emplace(object->id, std::move(entry));
  messages.queues[current_thread_id()];  // the registering thread has a queue from now on
  return Access::with_obj<WinEventHook>(std::move(object));
}

// An empty handle gives 0.
WinEventHookId WinEventHook::id() const { return obj_ ? obj_->id : 0; }

// Returns false for an empty handle, a failed enter or a hook that is already removed, so a second
// unhook returns false. Setting `removed` keeps the destructor from acting again.
bool WinEventHook::unhook() const {
  if (!obj_) return false;
  const auto& core = obj_->core;
  if (core->enter("UnhookWinEvent", -1)) return false;
  std::shared_ptr<WinEventProc> proc;  // destroyed after the lock
  std::lock_guard g(core->m);
  if (obj_->removed) return false;
  obj_->removed = true;
  detail::SimMessages& messages = core->system->messages;
  if (auto it = messages.hooks.find(obj_->id); it != messages.hooks.end()) proc = it->second.proc;
  messages.remove_hook_locked(obj_->id);
  return true;
}

// --- Message queues ---------------------------------------------------------------------------

namespace {
// GetMessageTime's answer, per thread.
thread_local std::uint32_t t_last_message_time = 0;
}  // namespace

// The order is: pending hook calls, then all queued WinEvent callbacks (even without PM_REMOVE),
// then the first matching posted message, then a due thread timer.
std::optional<Msg> peek_message(WindowHandle hwnd, std::uint32_t min, std::uint32_t max, std::uint32_t remove,
                                World& w) {
  auto core = sim_core_of(w);
  const std::uint32_t thread = current_thread_id();
  // Hook calls sent to this thread are answered first, as sent messages are.
  detail::run_pending_hook_calls(*core, thread);
  // The callbacks waiting for this thread run first, one at a time, each only while its hook
  // is still registered (a callback may remove hooks).
  for (;;) {
    std::shared_ptr<WinEventProc> proc;
    detail::PendingWinEvent event;
    {
      std::lock_guard g(core->m);
      // operator[] creates this thread's queue if it has none, so after any peek the thread can
      // receive post_thread_message.
      auto& queue = core->system->messages.queues[thread].events;
      if (queue.empty()) break;
      event = queue.front();
      queue.pop_front();
      auto hook = core->system->messages.hooks.find(event.hook);
      // The hook was removed after the event was queued, so the event is dropped.
      if (hook == core->system->messages.hooks.end()) continue;
      // The callable is copied under the lock and called after the lock is released, so the
      // callback can reach functions that take the core's mutex, such as unhook.
      proc = hook->second.proc;
    }
    (*proc)(event.hook, event.event, event.hwnd, event.id_object, event.id_child, event.event_thread,
            event.event_time);
  }
  std::lock_guard g(core->m);
  auto& posted = core->system->messages.queues[thread].posted;
  // Posted messages are checked in posting order. Only PM_REMOVE erases the message and sets
  // get_message_time; a plain peek leaves both as they were.
  for (auto it = posted.begin(); it != posted.end(); ++it) {
    if (!message_matches(*it, hwnd, min, max)) continue;
    Msg msg = *it;
    if ((remove & kPmRemove) != 0) {
      posted.erase(it);
      t_last_message_time = msg.time;
    }
    return msg;
  }
  // Nothing posted: a thread timer that is due gives WM_TIMER.
  if (hwnd == 0 && ((min == 0 && max == 0) || (min <= kWmTimer && kWmTimer <= max))) {
    const auto now = core->clock.now();
    for (auto& [id, timer] : core->system->messages.timers) {
      if (timer.thread != thread || timer.due > now) continue;
      const Msg msg{0, kWmTimer, id, 0, detail::tick_count(now)};
      if ((remove & kPmRemove) != 0) {
        // The next due time counts from now, not from the old due time, so missed periods become
        // one WM_TIMER: with a period of 10 ms, due at 100 and a peek at 135, the next due time is
        // 145.
        timer.due = now + timer.period;
        t_last_message_time = msg.time;
      }
      return msg;
    }
  }
  return std::nullopt;
}

Win32Result<std::uint64_t> set_thread_timer(std::uint32_t elapse_ms, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetTimer", -1)) return base::fail(message_call_error(*f));
  // USER_TIMER_MINIMUM
  const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(elapse_ms, 10));
  std::lock_guard g(core->m);
  auto& messages = core->system->messages;
  const std::uint64_t id = messages.next_timer++;
  const std::uint32_t thread = current_thread_id();
  // The first WM_TIMER becomes due one period after the call.
  messages.timers[id] = detail::ThreadTimer{thread, period, core->clock.now() + period};
  // Gives the calling thread a queue, so posts to it succeed.
  messages.queues[thread];
  return id;
}

// Only the thread that set the timer can kill it. Another thread, or an unknown id, gets false and
// the timer stays.
bool kill_thread_timer(std::uint64_t id, World& w) {
  auto core = sim_core_of(w);
  std::lock_guard g(core->m);
  auto& timers = core->system->messages.timers;
  auto it = timers.find(id);
  if (it == timers.end() || it->second.thread != current_thread_id()) return false;
  timers.erase(it);
  return true;
}

std::uint32_t get_message_time() { return t_last_message_time; }

// Waits for two more idle waits than counted at entry, so the loop has certainly looked again
// after this call. Returns false when `limit` passes first.
bool SystemSim::wait_for_idle_message_loop(std::uint32_t thread_id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->m);
  detail::SimMessages& messages = core_->system->messages;
  // The next wait may follow a look taken before this call; the one after it cannot.
  const std::uint64_t wanted = messages.idle_waits[thread_id] + 2;
  return messages.idle_cv.wait_for(lock, limit, [&] { return messages.idle_waits[thread_id] >= wanted; });
}

// Never translates anything, so no character messages come from it.
bool translate_message(const Msg&) { return false; }

// Thread messages (hwnd 0) are not dispatched and give 0. A failed dispatch also gives 0, because
// of value_or.
std::int64_t dispatch_message(const Msg& msg, World& w) {
  if (msg.hwnd == 0) return 0;
  return detail::dispatch_to_message_window(*sim_core_of(w), msg).value_or(0);
}

// Only threads that already have a queue (from a peek, a hook or a timer) can be posted to; any
// other thread id gives kErrorInvalidThreadId. The message's time is the clock's tick count, and
// the wake-up reaches that thread's GetMessageW.
Win32Result<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam,
                                      std::int64_t lparam, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("PostThreadMessageW", -1)) return base::fail(message_call_error(*f));
  std::lock_guard g(core->m);
  auto& queues = core->system->messages.queues;
  auto it = queues.find(thread_id);
  if (it == queues.end()) return base::fail(kErrorInvalidThreadId);
  it->second.posted.push_back(Msg{0, message, wparam, lparam, detail::tick_count(core->clock.now())});
  it->second.wake.notify_all();
  return {};
}

}  // namespace quelto::winport
