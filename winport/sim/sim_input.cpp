// Keyboard and mouse input of the port over the simulated world: SendInput through the
// low-level keyboard hook chain to the foreground application, the key state, the physical
// cursor, the threads' DPI awareness and LockWorkStation; and the test API beside them.

#include <algorithm>
#include <chrono>
#include <limits>

#include "winport/input.h"
#include "winport/messages.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/sim_ime.h"
#include "winport/sim/sim_input.h"
#include "winport/sim/sim_messages.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using detail::Access;
using detail::SimCore;
using detail::SimInput;

namespace {

constexpr std::uint32_t kErrorInvalidHookProcedure = 1427;
// The SetPhysicalCursorPos calls kept for tests: the latest ones.
constexpr std::size_t kCursorSetLimit = 1000;

// An injected failure of kind win32 carries its own error code; every other kind maps to
// kErrorGenFailure.
std::uint32_t input_win32_failure(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

// A context is valid when it lies between kDpiAwarenessContextUnawareGdiScaled and
// kDpiAwarenessContextUnaware inclusive, compared as plain values.
bool valid_context(DpiAwarenessContext context) {
  return context <= kDpiAwarenessContextUnaware && context >= kDpiAwarenessContextUnawareGdiScaled;
}

// Clamps into [low, high_exclusive - 1], working in 64 bits so the subtraction cannot overflow.
// For a screen from 0 to 1920, 2000 becomes 1919 and -5 becomes 0. An empty range, where
// high_exclusive <= low, yields low.
std::int32_t clamp_coordinate(std::int64_t v, std::int32_t low, std::int32_t high_exclusive) {
  const std::int64_t high = std::max<std::int64_t>(low, static_cast<std::int64_t>(high_exclusive) - 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, low, high));
}

// Returns true only for the first unhook of a hook that is still installed. A repeat call, or a
// call after the system already removed the hook, returns false. The entry is marked unhooked
// first, so the destructor's later call is a no-op.
bool unhook_entry(detail::KeyboardHookEntry& entry) {
  SimCore& core = *entry.core;
  std::unique_lock lock(core.m);
  if (entry.unhooked) return false;
  entry.unhooked = true;
  // Removed by the system already (time-out, end of its thread): the handle is stale.
  if (!detail::remove_hook_locked(core, entry.id)) return false;
  // A procedure in flight on its owner thread finishes before the hook is gone; on that
  // thread itself (unhooking from a procedure, or between events) nothing is in flight.
  if (current_thread_id() != entry.owner_thread) {
    // Releases the lock while waiting on the world clock, until no procedure of this hook is
    // running.
    core.clock.wait(lock, core.input->hook_cv, [&] { return !core.input->running.contains(entry.id); });
  }
  return true;
}

// The button a mouse record's flags press or release, in the order of the flags.
void apply_buttons_locked(SimInput& in, std::uint32_t flags) {
  struct Edge {
    std::uint32_t flag;
    MouseButton button;
    bool down;
  };
  constexpr Edge kEdges[] = {
      {kMouseEventLeftDown, MouseButton::left, true},     {kMouseEventLeftUp, MouseButton::left, false},
      {kMouseEventRightDown, MouseButton::right, true},   {kMouseEventRightUp, MouseButton::right, false},
      {kMouseEventMiddleDown, MouseButton::middle, true}, {kMouseEventMiddleUp, MouseButton::middle, false},
  };
  // Flags are applied in table order, so a record carrying both LeftDown and LeftUp leaves the
  // left button released.
  for (const Edge& e : kEdges) {
    if ((flags & e.flag) == 0) continue;
    if (e.down) {
      in.injected_buttons.insert(e.button);
    } else {
      in.injected_buttons.erase(e.button);
    }
  }
}

// The foreground window is read before the core's lock is taken, and the record keeps it as the
// target.
void deliver_mouse(SimCore& core, World* world, const MouseInput& input, std::uint64_t call) {
  const WindowHandle window = world != nullptr ? world->foreground() : 0;
  std::lock_guard g(core.m);
  SimInput& in = *core.input;
  if (input.flags & kMouseEventMove) {
    Point p = in.cursor;
    // An absolute dx of 32768 on a screen from 0 to 1920 gives x = 32768 * 1920 / 65536 = 960.
    if (input.flags & kMouseEventAbsolute) {
      // Normalised 0..65535 across the screen.
      const std::int64_t width = in.screen.right - in.screen.left;
      const std::int64_t height = in.screen.bottom - in.screen.top;
      p.x = static_cast<std::int32_t>(in.screen.left + static_cast<std::int64_t>(input.dx) * width / 65536);
      p.y = static_cast<std::int32_t>(in.screen.top + static_cast<std::int64_t>(input.dy) * height / 65536);
    } else {
      // A relative move is clamped on each axis from the current cursor, so a large dx stops at
      // the screen edge.
      p.x = clamp_coordinate(static_cast<std::int64_t>(p.x) + input.dx, in.screen.left, in.screen.right);
      p.y = clamp_coordinate(static_cast<std::int64_t>(p.y) + input.dy, in.screen.top, in.screen.bottom);
    }
    in.cursor = in.clamp_locked(p);
  }
  // Button edges apply whether or not the record moves the cursor.
  apply_buttons_locked(in, input.flags);
  DeliveredInput d;
  d.kind = DeliveredInput::Kind::mouse;
  d.call = call;
  d.injected = true;
  d.window = window;
  d.mouse = input;
  in.record_locked(std::move(d));
}

}  // namespace

namespace detail {

// An entry still hooked when its last owner lets go is unhooked here. An entry that has no core
// does nothing.
KeyboardHookEntry::~KeyboardHookEntry() {
  if (core) unhook_entry(*this);
}

Point SimInput::clamp_locked(Point p) const {
  return Point{clamp_coordinate(p.x, screen.left, screen.right), clamp_coordinate(p.y, screen.top, screen.bottom)};
}

// A thread with no context of its own gets the process-wide one.
DpiAwarenessContext SimInput::thread_context_locked(std::thread::id thread) const {
  auto it = thread_dpi.find(thread);
  return it != thread_dpi.end() ? it->second : process_dpi;
}

// The log is bounded. At kDeliveredInputLimit the oldest entry is dropped and counted in dropped,
// which take_delivered reports and resets. Every record wakes anyone in wait_for_delivered.
void SimInput::record_locked(DeliveredInput input) {
  if (delivered.size() >= kDeliveredInputLimit) {
    delivered.pop_front();
    ++dropped;
  }
  delivered.push_back(std::move(input));
  delivered_cv.notify_all();
}

bool SimInput::alt_down_locked() const { return keys_down.contains(kVkLMenu) || keys_down.contains(kVkRMenu); }
bool SimInput::control_down_locked() const {
  return keys_down.contains(kVkLControl) || keys_down.contains(kVkRControl);
}

// Maps an input to the side-specific key a low-level hook sees. With the scan-code flag, only the
// listed modifier scan codes map, and any other code gives 0, which deliver_key keeps out of
// keys_down. Generic Control and Alt split on the extended flag, and Shift splits on scan 0x36.
// For example, Control with the extended flag gives kVkRControl.
std::uint32_t hook_virtual_key(const KeyboardInput& input) {
  const bool extended = (input.flags & kKeyEventExtendedKey) != 0;
  if (input.flags & kKeyEventScanCode) {
    // The set-1 scan codes of the modifiers; other keys are typed by virtual key here.
    switch (input.scan) {
      case 0x1D:
        return extended ? kVkRControl : kVkLControl;
      case 0x2A:
        return kVkLShift;
      case 0x36:
        return kVkRShift;
      case 0x38:
        return extended ? kVkRMenu : kVkLMenu;
      case 0x5B:
        return kVkLWin;
      case 0x5C:
        return kVkRWin;
      default:
        return 0;
    }
  }
  switch (input.vk) {
    case kVkControl:
      return extended ? kVkRControl : kVkLControl;
    case kVkShift:
      return input.scan == 0x36 ? kVkRShift : kVkLShift;
    case kVkMenu:
      return extended ? kVkRMenu : kVkLMenu;
    default:
      return input.vk;
  }
}

// Lets one thread deliver input at a time, while the same thread may nest, counted by
// delivery_depth. A waiting thread registers in turn_waiters and sleeps on its message-queue wake,
// so it can still run hook calls aimed at it. A delivery that needs this thread's hook therefore
// cannot stall on it.
DeliveryTurn::DeliveryTurn(SimCore& core) : core_(core) {
  const std::uint32_t me = current_thread_id();
  std::unique_lock lock(core.m);
  SimInput& in = *core.input;
  if (in.delivering_thread != 0 && in.delivering_thread != me) {
    const auto waiting = in.turn_waiters.insert(me);
    std::condition_variable& wake = core.system->messages.wake_of_locked(me);
    while (in.delivering_thread != 0) {
      if (hook_calls_waiting_locked(core, me)) {
        // The input being delivered may be waiting for a hook of this thread.
        lock.unlock();
        run_pending_hook_calls(core, me);
        lock.lock();
        continue;
      }
      // Woken when a turn ends or a hook call comes for this thread. The wait has no
      // deadline, so it is not the world clock's: a manual clock does not count it among
      // its sleepers.
      wake.wait(lock);
    }
    in.turn_waiters.erase(waiting);
  }
  in.delivering_thread = me;
  ++in.delivery_depth;
}

// Only the outermost turn releases: nested turns just decrement the depth. Every waiter's wake is
// gathered under the lock.
DeliveryTurn::~DeliveryTurn() {
  std::vector<std::condition_variable*> waiters;
  {
    std::lock_guard g(core_.m);
    SimInput& in = *core_.input;
    if (--in.delivery_depth > 0) return;
    in.delivering_thread = 0;
    for (const std::uint32_t waiter : in.turn_waiters) waiters.push_back(&core_.system->messages.wake_of_locked(waiter));
  }
  // After the lock: a woken thread takes the turn at once instead of waiting for the lock.
  for (std::condition_variable* wake : waiters) wake->notify_all();
}

// Returns false when the core is shut down or a hook swallowed the key, and in both cases
// keys_down and the log are unchanged. The event is built under the lock from the current modifier
// state, and the hook chain then runs without the lock.
bool deliver_key(SimCore& core, const KeyboardInput& input, bool injected, std::uint64_t call) {
  World* world = nullptr;
  KeyboardHookEvent event;
  {
    std::lock_guard g(core.m);
    if (core.shut_down) return false;
    world = core.world;
    const SimInput& in = *core.input;
    const bool up = (input.flags & kKeyEventKeyUp) != 0;
    event.vk = hook_virtual_key(input);
    event.scan = input.scan;
    const bool is_alt = event.vk == kVkLMenu || event.vk == kVkRMenu;
    // For Alt itself, the alt-down flag follows this event, set on press and clear on release,
    // rather than the earlier state.
    const bool alt_down = is_alt ? !up : in.alt_down_locked();
    // A system key is Alt itself, any key while Alt is held, or F10, but never while Control is
    // down. So Alt+Tab gives WM_SYSKEYDOWN, while Ctrl+Alt+Tab gives WM_KEYDOWN.
    const bool system_key = !in.control_down_locked() && (is_alt || in.alt_down_locked() || event.vk == kVkF10);
    event.message = up ? (system_key ? kWmSysKeyUp : kWmKeyUp) : (system_key ? kWmSysKeyDown : kWmKeyDown);
    event.flags = ((input.flags & kKeyEventExtendedKey) ? kLlkhfExtended : 0) | (injected ? kLlkhfInjected : 0) |
                  (alt_down ? kLlkhfAltDown : 0) | (up ? kLlkhfUp : 0);
    // An input time of 0 is replaced by the clock's milliseconds since its epoch, truncated to 32
    // bits.
    event.time = input.time != 0 ? input.time
                                 : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  core.clock.now().time_since_epoch())
                                                                  .count());
    event.extra_info = input.extra_info;
  }
  // Any nonzero result from the chain swallows the key: it is counted but never recorded, and
  // keys_down is left untouched.
  if (run_hook_chain(core, nullptr, 0, kHcAction, event) != 0) {
    std::lock_guard g(core.m);
    ++core.input->swallowed_keys;
    return false;
  }
  const WindowHandle window = world != nullptr ? world->foreground() : 0;
  bool chord_changed = false;
  bool chord_held = false;
  {
    std::lock_guard g(core.m);
    SimInput& in = *core.input;
    if (event.vk != 0) {
      if (event.up()) {
        in.keys_down.erase(event.vk);
      } else {
        in.keys_down.insert(event.vk);
      }
    }
    DeliveredInput d;
    d.kind = DeliveredInput::Kind::key;
    d.call = call;
    d.injected = injected;
    d.window = window;
    d.key = input;
    d.hook_vk = event.vk;
    in.record_locked(std::move(d));
    // WeType watches its dictation chord: every key of it down, or one of them let go.
    const auto& chord = core.ime->wetype.chord;
    chord_held = !chord.empty() &&
                 std::all_of(chord.begin(), chord.end(), [&in](std::uint32_t vk) { return in.keys_down.contains(vk); });
    chord_changed = chord_held != core.ime->chord_held;
  }
  // dictation_chord takes the lock itself and applies any consent write unlocked, so it is called
  // only after this block's lock is released.
  if (chord_changed && world != nullptr) ImeSim(*world).dictation_chord(chord_held);
  return true;
}

}  // namespace detail

// --- The port's calls -------------------------------------------------------------------------

std::uint32_t send_input(std::span<const Input> inputs, World& w) {
  // An injected failure of kind accepted_records lets only the first `code` records through,
  // clamped to the range 0 to inputs.size(). Any other failure accepts none. The call is still
  // counted and still takes a delivery turn.
  auto core = sim_core_of(w);
  std::size_t accepted = inputs.size();
  if (auto f = core->enter("SendInput", -1)) {
    accepted = f->kind == FailureKind::accepted_records
                   ? std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(f->code, 0)), inputs.size())
                   : 0;
  }
  // The whole batch is delivered under one turn, so another thread's input cannot interleave with
  // it.
  detail::DeliveryTurn delivery(*core);
  std::uint64_t call = 0;
  World* world = nullptr;
  {
    std::lock_guard g(core->m);
    call = ++core->input->send_input_calls;
    world = core->world;
  }
  for (std::size_t i = 0; i < accepted; ++i) {
    if (const auto* key = std::get_if<KeyboardInput>(&inputs[i])) {
      (void)detail::deliver_key(*core, *key, true, call);
    } else {
      deliver_mouse(*core, world, std::get<MouseInput>(inputs[i]), call);
    }
  }
  return static_cast<std::uint32_t>(accepted);
}

// An empty handle cannot unhook and answers false.
bool KeyboardHook::unhook() const { return obj_ != nullptr && unhook_entry(*obj_); }

// The new hook goes to the front of hooks, ahead of every earlier one. An empty procedure fails
// with kErrorInvalidHookProcedure after any injected failure has been checked.
Win32Result<KeyboardHook> set_windows_hook_ex_keyboard_ll(LowLevelKeyboardProc proc, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetWindowsHookExW", -1)) return base::fail(input_win32_failure(*f));
  if (!proc) return base::fail(kErrorInvalidHookProcedure);
  auto entry = std::make_shared<detail::KeyboardHookEntry>();
  entry->core = core;
  entry->owner_thread = current_thread_id();
  {
    std::lock_guard g(core->m);
    entry->id = core->input->next_hook_id++;
    auto& hooks = core->input->hooks;
    hooks.insert(hooks.begin(), detail::InstalledHook{entry->id, entry->owner_thread,
                                                      std::make_shared<LowLevelKeyboardProc>(std::move(proc))});
    // The installing thread has a message queue from now on: its hook runs inside it.
    core->system->messages.queues[entry->owner_thread];
  }
  detail::own_hook_until_thread_end(entry);
  return Access::with_obj<KeyboardHook>(std::move(entry));
}

// A key that is down sets only the high bit, returned as the int16 minimum; otherwise the result
// is 0. Mouse buttons count as down if either injected or physical. Generic modifiers count either
// side. Any other key matches its exact code, and vk <= 0 is never down.
std::int16_t get_async_key_state(int vk, World& w) {
  auto core = sim_core_of(w);
  std::lock_guard g(core->m);
  const SimInput& in = *core->input;
  auto button = [&](MouseButton b) { return in.injected_buttons.contains(b) || in.physical_buttons.contains(b); };
  auto key = [&](std::uint32_t k) { return in.keys_down.contains(k); };
  bool down = false;
  switch (vk) {
    case kVkLButton:
      down = button(MouseButton::left);
      break;
    case kVkRButton:
      down = button(MouseButton::right);
      break;
    case kVkMButton:
      down = button(MouseButton::middle);
      break;
    case kVkShift:
      down = key(kVkLShift) || key(kVkRShift);
      break;
    case kVkControl:
      down = key(kVkLControl) || key(kVkRControl);
      break;
    case kVkMenu:
      down = key(kVkLMenu) || key(kVkRMenu);
      break;
    default:
      down = vk > 0 && key(static_cast<std::uint32_t>(vk));
  }
  return down ? std::numeric_limits<std::int16_t>::min() : std::int16_t{0};
}

Win32Result<Point> get_physical_cursor_pos(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetPhysicalCursorPos", -1)) return base::fail(input_win32_failure(*f));
  std::lock_guard g(core->m);
  return core->input->cursor;
}

// The cursor is clamped to the screen, but the log keeps the requested point beside the clamped
// one, plus the caller's DPI context. Only the latest kCursorSetLimit calls are kept, oldest
// erased first.
Win32Result<void> set_physical_cursor_pos(std::int32_t x, std::int32_t y, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetPhysicalCursorPos", -1)) return base::fail(input_win32_failure(*f));
  std::lock_guard g(core->m);
  SimInput& in = *core->input;
  in.cursor = in.clamp_locked(Point{x, y});
  if (in.cursor_sets.size() >= kCursorSetLimit) in.cursor_sets.erase(in.cursor_sets.begin());
  in.cursor_sets.push_back(CursorSet{Point{x, y}, in.cursor, in.thread_context_locked(std::this_thread::get_id())});
  return {};
}

std::optional<DpiAwarenessContext> get_thread_dpi_awareness_context(World& w) {
  auto core = sim_core_of(w);
  // Any injected failure gives nullopt rather than an error code.
  if (core->enter("GetThreadDpiAwarenessContext", -1)) return std::nullopt;
  std::lock_guard g(core->m);
  return core->input->thread_context_locked(std::this_thread::get_id());
}

// Returns the context the thread had before, whether its own or the process-wide one. An invalid
// context changes nothing.
Win32Result<DpiAwarenessContext> set_thread_dpi_awareness_context(DpiAwarenessContext context, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetThreadDpiAwarenessContext", -1)) return base::fail(input_win32_failure(*f));
  if (!valid_context(context)) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  SimInput& in = *core->input;
  const auto thread = std::this_thread::get_id();
  const DpiAwarenessContext previous = in.thread_context_locked(thread);
  in.thread_dpi[thread] = context;
  return previous;
}

Win32Result<void> lock_work_station(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("LockWorkStation", -1)) return base::fail(input_win32_failure(*f));
  std::lock_guard g(core->m);
  ++core->input->locks;
  return {};
}

// --- InputSim ---------------------------------------------------------------------------------

InputSim::InputSim(World& world) : core_(sim_core_of(world)) {}

// Hands over the whole log along with the number of entries dropped since the last take, then
// empties both.
InputSim::Delivered InputSim::take_delivered() {
  std::lock_guard g(core_->m);
  SimInput& in = *core_->input;
  Delivered out{std::vector<DeliveredInput>(in.delivered.begin(), in.delivered.end()), in.dropped};
  in.delivered.clear();
  in.dropped = 0;
  return out;
}

// Returns true once the log is non-empty and false at the time limit; it does not consume entries.
bool InputSim::wait_for_delivered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->m);
  SimInput& in = *core_->input;
  return in.delivered_cv.wait_for(lock, limit, [&in] { return !in.delivered.empty(); });
}

// Physical keys are not injected and carry call 0. Like SendInput, they first wait for another
// thread's delivery to end.
bool InputSim::physical_key(std::uint16_t vk, std::uint16_t scan, bool up, bool extended) {
  KeyboardInput input;
  input.vk = vk;
  input.scan = scan;
  input.flags = (up ? kKeyEventKeyUp : 0) | (extended ? kKeyEventExtendedKey : 0);
  detail::DeliveryTurn delivery(*core_);
  return detail::deliver_key(*core_, input, false, 0);
}

// Same as physical_key, but with an explicit event time; a time of 0 still falls back on the
// clock.
bool InputSim::physical_key_at(std::uint16_t vk, std::uint16_t scan, bool up, bool extended, std::uint32_t time) {
  KeyboardInput input;
  input.vk = vk;
  input.scan = scan;
  input.flags = (up ? kKeyEventKeyUp : 0) | (extended ? kKeyEventExtendedKey : 0);
  input.time = time;
  detail::DeliveryTurn delivery(*core_);
  return detail::deliver_key(*core_, input, false, 0);
}

std::vector<std::uint32_t> InputSim::keys_down() const {
  std::lock_guard g(core_->m);
  return {core_->input->keys_down.begin(), core_->input->keys_down.end()};
}

// Physical buttons are tracked apart from injected ones. The change waits for the delivery turn,
// so it never lands in the middle of another thread's delivery.
void InputSim::set_mouse_button_held(MouseButton button, bool held) {
  detail::DeliveryTurn delivery(*core_);
  std::lock_guard g(core_->m);
  if (held) {
    core_->input->physical_buttons.insert(button);
  } else {
    core_->input->physical_buttons.erase(button);
  }
}

bool InputSim::mouse_button_down(MouseButton button) const {
  std::lock_guard g(core_->m);
  return core_->input->physical_buttons.contains(button) || core_->input->injected_buttons.contains(button);
}

ScreenRect InputSim::screen() const {
  std::lock_guard g(core_->m);
  return core_->input->screen;
}

// The cursor is re-clamped into the new screen, so it never stays outside it.
void InputSim::set_screen(ScreenRect screen) {
  std::lock_guard g(core_->m);
  SimInput& in = *core_->input;
  in.screen = screen;
  in.cursor = in.clamp_locked(in.cursor);
}

Point InputSim::cursor() const {
  std::lock_guard g(core_->m);
  return core_->input->cursor;
}

void InputSim::set_cursor(Point p) {
  std::lock_guard g(core_->m);
  core_->input->cursor = core_->input->clamp_locked(p);
}

std::vector<CursorSet> InputSim::cursor_sets() const {
  std::lock_guard g(core_->m);
  return core_->input->cursor_sets;
}

void InputSim::set_process_dpi_awareness(DpiAwarenessContext context) {
  std::lock_guard g(core_->m);
  core_->input->process_dpi = context;
}

std::uint64_t InputSim::send_input_calls() const {
  std::lock_guard g(core_->m);
  return core_->input->send_input_calls;
}

std::uint64_t InputSim::lock_count() const {
  std::lock_guard g(core_->m);
  return core_->input->locks;
}

std::size_t InputSim::keyboard_hooks() const {
  std::lock_guard g(core_->m);
  return core_->input->hooks.size();
}

std::uint64_t InputSim::swallowed_keys() const {
  std::lock_guard g(core_->m);
  return core_->input->swallowed_keys;
}

std::uint64_t InputSim::hook_timeouts() const {
  std::lock_guard g(core_->m);
  return core_->input->hook_timeouts;
}

void InputSim::set_hook_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard g(core_->m);
  core_->input->hook_timeout = timeout;
}

// Hooks are removed at once, without waiting for running procedures. `dead` is declared before the
// guard, so the removed entries are destroyed after the lock is released.
std::size_t InputSim::drop_keyboard_hooks() {
  std::vector<detail::InstalledHook> dead;  // destroyed after the lock
  std::lock_guard g(core_->m);
  dead.swap(core_->input->hooks);
  return dead.size();
}

// Any value outside the three enumerators also reads as "left".
std::string_view mouse_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return "left";
    case MouseButton::right:
      return "right";
    case MouseButton::middle:
      return "middle";
  }
  return "left";
}

}  // namespace quelto::winport
