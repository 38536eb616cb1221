#pragma once
// The simulation's input state behind input.h: the keyboard hook chain, the key and mouse
// button state, the cursor and screen, the threads' DPI awareness, the session locks and what
// the foreground application received. Guarded by the core's mutex, like the rest of the
// simulation, except `delivery`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "winport/input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/sim_core.h"

namespace quelto::winport::detail {

struct KeyboardHookEntry {
  std::shared_ptr<SimCore> core;
  std::uint64_t id = 0;
  std::uint32_t owner_thread = 0;
  bool unhooked = false;  // guarded by the core's mutex
  ~KeyboardHookEntry();
};

struct InstalledHook {
  std::uint64_t id = 0;
  std::uint32_t owner_thread = 0;
  std::shared_ptr<LowLevelKeyboardProc> proc;
};

using HookChain = std::shared_ptr<const std::vector<InstalledHook>>;

// One call of a hook procedure handed to its owner thread; guarded by the core's mutex.
struct HookCall {
  HookChain chain;
  std::size_t index = 0;  // of the hook in `chain`
  int code = 0;
  KeyboardHookEvent event;
  bool started = false;
  bool done = false;
  bool abandoned = false;  // the caller gave up (time-out): its result is not used
  bool skipped = false;    // the hook was gone before its thread ran the call
  std::uint32_t caller = 0;  // the thread waiting for the answer
  std::int64_t result = 0;
};

class SimInput {
 public:
  // --- Guarded by the core's mutex ---
  // The thread whose input is being delivered (hooks run, state changes, the application
  // records), 0: none, and how many of its deliveries are open (a hook procedure may send
  // input): the records of one SendInput call stay together and hook procedures run one at
  // a time. Taken through DeliveryTurn.
  std::uint32_t delivering_thread = 0;
  int delivery_depth = 0;
  // The threads waiting for their turn; woken (their queue's wake-up) when a turn ends.
  std::multiset<std::uint32_t> turn_waiters;

  std::vector<InstalledHook> hooks;  // the head of the chain first
  std::uint64_t next_hook_id = 1;
  // Hook calls waiting for their owner thread, by thread id.
  std::map<std::uint32_t, std::deque<std::shared_ptr<HookCall>>> hook_calls;
  // Hook procedures running now, by hook id.
  std::map<std::uint64_t, int> running;
  // Notified when a hook procedure finishes (for unhooking from another thread).
  std::condition_variable hook_cv;
  // LowLevelHooksTimeout.
  base::Clock::Duration hook_timeout = std::chrono::milliseconds(300);
  std::uint64_t hook_timeouts = 0;   // calls that did not answer in time
  std::uint64_t swallowed_keys = 0;  // key events a hook swallowed

  std::set<std::uint32_t> keys_down;       // as hooks see them
  std::set<MouseButton> injected_buttons;  // down by injected input
  std::set<MouseButton> physical_buttons;  // held by the user

  ScreenRect screen;
  Point cursor{960, 540};
  std::vector<CursorSet> cursor_sets;
  DpiAwarenessContext process_dpi = kDpiAwarenessContextUnaware;
  std::map<std::thread::id, DpiAwarenessContext> thread_dpi;

  std::deque<DeliveredInput> delivered;
  // Notified when the application records an event.
  std::condition_variable delivered_cv;
  std::uint64_t dropped = 0;
  std::uint64_t send_input_calls = 0;
  std::uint64_t locks = 0;

  Point clamp_locked(Point p) const;
  DpiAwarenessContext thread_context_locked(std::thread::id thread) const;
  void record_locked(DeliveredInput input);
  bool alt_down_locked() const;
  bool control_down_locked() const;
};

// The key a keyboard record names, as hooks and the key state see it: a scan code's key
// (KEYEVENTF_SCANCODE) or the virtual key, the generic modifiers as their left or right key.
std::uint32_t hook_virtual_key(const KeyboardInput& input);

// Runs the chain from `index` on: each hook on its owner thread (directly when that is the
// calling thread), skipping and silently removing one that does not answer in time. The
// first hook's result; 0 past the end. A null `chain` starts a new event on the chain as it
// stands at its first hook call. Called without the core's mutex.
std::int64_t run_hook_chain(SimCore& core, HookChain chain, std::size_t index, int code,
                            const KeyboardHookEvent& event);
// Runs the hook calls waiting for `thread` (the calling thread), oldest first.
void run_pending_hook_calls(SimCore& core, std::uint32_t thread);
// Whether hook calls wait for `thread`; core's mutex held.
bool hook_calls_waiting_locked(const SimCore& core, std::uint32_t thread);
// Has the calling thread's end remove the hook (its owner thread is the calling one).
void own_hook_until_thread_end(const std::shared_ptr<KeyboardHookEntry>& entry);
// Removes a hook from the chain; false when it is not there (any more).
bool remove_hook_locked(SimCore& core, std::uint64_t id);

// The calling thread's turn to deliver input, for the life of the object. Taken without the
// core's mutex; while another thread's input is being delivered, this thread waits, and
// answers the hook calls sent to it meanwhile (that input may be waiting for one of its
// hooks). The same thread may take it again inside its turn.
class DeliveryTurn {
 public:
  explicit DeliveryTurn(SimCore& core);
  ~DeliveryTurn();
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;

 private:
  SimCore& core_;
};

// Delivers one key event: the hook chain, then (unless swallowed) the key state and the
// application. The caller has its DeliveryTurn, not the core's mutex. True when it reached
// the application.
bool deliver_key(SimCore& core, const KeyboardInput& input, bool injected, std::uint64_t call);

}  // namespace quelto::winport::detail
