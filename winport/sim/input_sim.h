#pragma once
// The simulated keyboard, mouse and screen of a World behind input.h: the low-level keyboard
// hook chain, the key state, the cursor on the screen, the threads' DPI awareness, the
// session lock, and the foreground application that records every key and mouse event that
// reaches it. Tests drive and observe it here and through the control socket
// (docs/simulation.md).
//
// The calls follow the world's failure rules (BleSim::add_rule, `port.fail`): SendInput
// (a Win32 code: no record taken; or `accepted_records`: only the first N records taken),
// SetWindowsHookExW, GetPhysicalCursorPos, SetPhysicalCursorPos, GetThreadDpiAwarenessContext
// (any failure answers NULL), SetThreadDpiAwarenessContext, LockWorkStation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "winport/input.h"
#include "winport/world.h"

namespace quelto::winport {

class SimWorld;

namespace detail {
class SimCore;
}  // namespace detail

// One key or mouse event as the foreground application received it.
struct DeliveredInput {
  enum class Kind { key, mouse };
  Kind kind = Kind::key;
  // The SendInput call that delivered it, numbered from 1 in the world; 0: physical input.
  std::uint64_t call = 0;
  bool injected = false;
  WindowHandle window = 0;  // the foreground window then; 0: none
  KeyboardInput key;        // as sent (physical keys: as the keyboard gave them)
  std::uint32_t hook_vk = 0;  // the key as hooks and the key state saw it (VK_LCONTROL, ...)
  MouseInput mouse;

  bool up() const { return kind == Kind::key && (key.flags & kKeyEventKeyUp) != 0; }
  friend bool operator==(const DeliveredInput&, const DeliveredInput&) = default;
};

// The screen's rectangle: left and top inside, right and bottom outside.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 1920;
  std::int32_t bottom = 1080;

  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

enum class MouseButton { left, right, middle };

// One SetPhysicalCursorPos call that passed the rules.
struct CursorSet {
  Point requested;
  Point result;  // where the cursor went (inside the screen)
  DpiAwarenessContext caller_context = kDpiAwarenessContextUnaware;  // the calling thread's

  friend bool operator==(const CursorSet&, const CursorSet&) = default;
};

// The foreground application keeps at most this many events not yet taken; older ones are
// dropped (and counted), so a program that runs for long without a reader stays bounded.
inline constexpr std::size_t kDeliveredInputLimit = 10000;

// Reached through a World; copies share the world's state.
class InputSim {
 public:
  explicit InputSim(World& world);

  // What the foreground application received since the last take, oldest first, and how
  // many older events were dropped since then.
  struct Delivered {
    std::vector<DeliveredInput> events;
    std::uint64_t dropped = 0;
  };
  Delivered take_delivered();
  // Blocks (in real time, at most `limit`) until the application has received an event not
  // yet taken; whether it has. What waits for injected keys waits here instead of looking
  // again and again (each look takes the world's lock the input road needs).
  bool wait_for_delivered(std::chrono::milliseconds limit) const;

  // Physical key input (a keyboard's, or a remote's keyboard report): it goes through the
  // hook chain without LLKHF_INJECTED, then to the key state and the application. True when
  // no hook swallowed it.
  bool physical_key(std::uint16_t vk, std::uint16_t scan, bool up, bool extended = false);
  // The same, stamped with `time` (the hooks' event time) instead of the clock's.
  bool physical_key_at(std::uint16_t vk, std::uint16_t scan, bool up, bool extended, std::uint32_t time);

  // The keys down now, as hooks see them (VK_LCONTROL, 0x43, ...), ascending.
  std::vector<std::uint32_t> keys_down() const;
  // A mouse button held physically, as a user holds it.
  void set_mouse_button_held(MouseButton button, bool held);
  bool mouse_button_down(MouseButton button) const;  // physically or by injected input

  ScreenRect screen() const;
  // Replaces the screen; the cursor moves inside it if it was outside.
  void set_screen(ScreenRect screen);
  Point cursor() const;
  // Puts the cursor there (clamped to the screen).
  void set_cursor(Point p);
  std::vector<CursorSet> cursor_sets() const;

  // The context of a thread that never set its own (default: unaware).
  void set_process_dpi_awareness(DpiAwarenessContext context);

  std::uint64_t send_input_calls() const;
  std::uint64_t lock_count() const;
  std::size_t keyboard_hooks() const;
  // Key events a hook swallowed, and hook calls that did not answer within the time-out.
  std::uint64_t swallowed_keys() const;
  std::uint64_t hook_timeouts() const;
  // LowLevelHooksTimeout (300 ms unless set), on the world's clock.
  void set_hook_timeout(std::chrono::milliseconds timeout);
  // Windows removes hooks silently (a hook that timed out, a session change): every hook
  // leaves the chain, their handles stay; how many there were.
  std::size_t drop_keyboard_hooks();

 private:
  std::shared_ptr<detail::SimCore> core_;
};

std::string_view mouse_button_name(MouseButton button);

// The control-socket ops of the input side (see docs/simulation.md).
void register_input_control_ops(SimWorld& world);

}  // namespace quelto::winport
