#pragma once
// The simulation's input state behind input.h: the keyboard hook chain, the key and mouse
// button state, the cursor and screen, the threads' DPI awareness, the session locks and what
// the foreground application received. Guarded by the core's mutex, like the rest of the
// simulation, except `delivery`.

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
  bool unhooked = false;  // guarded by the core's mutex
  ~KeyboardHookEntry();
};

struct InstalledHook {
  std::uint64_t id = 0;
  std::shared_ptr<LowLevelKeyboardProc> proc;
};

class SimInput {
 public:
  // Held while input is delivered (hooks run, state changes, the application records), so
  // the records of one SendInput call stay together and hook procedures run one at a time.
  // Taken before the core's mutex, never while holding it; recursive, since a hook procedure
  // may send input or unhook.
  std::recursive_mutex delivery;

  // --- Guarded by the core's mutex ---
  std::vector<InstalledHook> hooks;  // the head of the chain first
  std::uint64_t next_hook_id = 1;

  std::set<std::uint32_t> keys_down;       // as hooks see them
  std::set<MouseButton> injected_buttons;  // down by injected input
  std::set<MouseButton> physical_buttons;  // held by the user

  ScreenRect screen;
  Point cursor{960, 540};
  std::vector<CursorSet> cursor_sets;
  DpiAwarenessContext process_dpi = kDpiAwarenessContextUnaware;
  std::map<std::thread::id, DpiAwarenessContext> thread_dpi;

  std::deque<DeliveredInput> delivered;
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

// Delivers one key event: the hook chain, then (unless swallowed) the key state and the
// application. The caller holds `delivery`, not the core's mutex. True when it reached the
// application.
bool deliver_key(SimCore& core, const KeyboardInput& input, bool injected, std::uint64_t call);

}  // namespace quelto::winport::detail
