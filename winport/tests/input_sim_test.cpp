// The simulated keyboard, mouse and screen: SendInput through the low-level keyboard hook
// chain to the foreground application, the key state, failure rules that take part of a
// call, the cursor on the screen, the threads' DPI awareness, the session lock, and the
// control ops that read and drive them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/reader.h"
#include "test-support/sim/world.h"
#include "winport/input.h"
#include "winport/sim/input_sim.h"

namespace quelto::winport::input_test {
namespace {

using quelto::testing::ManualWorld;

// Names the key by scan code alone: vk stays 0 and kKeyEventScanCode is always added to any extra
// flags, so the simulator must resolve the key itself (0x1D resolves to kVkLControl below).
KeyboardInput scan_key(std::uint16_t scan, std::uint32_t flags = 0) {
  return KeyboardInput{.vk = 0, .scan = scan, .flags = kKeyEventScanCode | flags};
}
KeyboardInput vk_key(std::uint16_t vk, std::uint32_t flags = 0) { return KeyboardInput{.vk = vk, .flags = flags}; }
MouseInput mouse(std::uint32_t flags, std::uint32_t data = 0) { return MouseInput{.mouse_data = data, .flags = flags}; }

// Returns how many of the inputs were accepted: all of them, or fewer when a failure rule takes
// part of the call, or 0 when the whole call fails.
std::uint32_t send(World& w, std::vector<Input> inputs) { return send_input(inputs, w); }

// Only the 0x8000 bit marks a held key; a held key with nothing else set reads as -32768, as the
// key-state test checks for space.
bool key_down(World& w, int vk) { return (get_async_key_state(vk, w) & 0x8000) != 0; }

TEST(InputSimSendInput, KeysReachTheForegroundApplicationInOrderOneCallTogether) {
  ManualWorld env;
  InputSim sim(*env.world);
  const WindowHandle notepad = env.world->foreground();
  ASSERT_NE(notepad, 0u);

  // Ctrl+C as one call of four inputs; since all four are accepted, they share call number 1.
  EXPECT_EQ(send(*env.world, {scan_key(0x1D), vk_key(0x43), vk_key(0x43, kKeyEventKeyUp), scan_key(0x1D, kKeyEventKeyUp)}),
            4u);
  // The wheel delta travels as an unsigned field; casting -240 keeps its bits, and the signed
  // read-back below recovers -240.
  EXPECT_EQ(send(*env.world, {mouse(kMouseEventWheel, static_cast<std::uint32_t>(-240))}), 1u);

  const auto delivered = sim.take_delivered();
  ASSERT_EQ(delivered.events.size(), 5u);
  EXPECT_EQ(delivered.dropped, 0u);
  const std::vector<std::uint32_t> keys{kVkLControl, 0x43, 0x43, kVkLControl};
  for (std::size_t i = 0; i < 4; ++i) {
    const DeliveredInput& d = delivered.events[i];
    EXPECT_EQ(d.kind, DeliveredInput::Kind::key);
    EXPECT_EQ(d.call, 1u);
    EXPECT_TRUE(d.injected);
    EXPECT_EQ(d.window, notepad);
    EXPECT_EQ(d.hook_vk, keys[i]);
    // Only the last two records (i = 2 and 3) are key-ups: C's release and then control's.
    EXPECT_EQ(d.up(), i >= 2);
  }
  // The record keeps the KeyboardInput exactly as sent (vk 0, scan 0x1D), while hook_vk holds the
  // key the scan code resolved to.
  EXPECT_EQ(delivered.events[0].key, scan_key(0x1D));
  EXPECT_EQ(delivered.events[4].kind, DeliveredInput::Kind::mouse);
  EXPECT_EQ(delivered.events[4].call, 2u);
  EXPECT_EQ(static_cast<std::int32_t>(delivered.events[4].mouse.mouse_data), -240);
  EXPECT_TRUE(sim.take_delivered().events.empty());  // a take empties it
  EXPECT_EQ(sim.send_input_calls(), 2u);
}

// Hooks installed later run first, so second sees each key before first does.
TEST(InputSimSendInput, HooksSeeInjectedEventsNewestFirstAndMaySwallowThem) {
  ManualWorld env;
  InputSim sim(*env.world);
  std::vector<std::string> seen;
  auto first = set_windows_hook_ex_keyboard_ll(
      [&](int code, const KeyboardHookEvent& e) {
        seen.push_back("first " + std::to_string(e.vk) + (e.injected() ? " injected" : " physical"));
        return call_next_hook_ex(code, e);
      },
      *env.world);
  auto second = set_windows_hook_ex_keyboard_ll(
      [&](int code, const KeyboardHookEvent& e) -> std::int64_t {
        seen.push_back("second " + std::to_string(e.vk) + " " + std::to_string(e.message));
        // Returning 1 for A swallows it, so first never sees A; any other key is passed down the
        // chain.
        return e.vk == 0x41 ? 1 : call_next_hook_ex(code, e);
      },
      *env.world);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(sim.keyboard_hooks(), 2u);

  // Swallowed: no later hook, no key state, no application.
  EXPECT_EQ(send(*env.world, {vk_key(0x41), vk_key(0x42)}), 2u);
  // 256 and 257 are the key-down and key-up messages: the release of B further down reads 257.
  EXPECT_EQ(seen, (std::vector<std::string>{"second 65 256", "second 66 256", "first 66 injected"}));
  EXPECT_FALSE(key_down(*env.world, 0x41));
  EXPECT_TRUE(key_down(*env.world, 0x42));
  const auto delivered = sim.take_delivered().events;
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].hook_vk, 0x42u);

  // Physical input is not marked injected.
  seen.clear();
  // The third argument releases B, which has been held since the SendInput above; the call returns
  // whether the key reached the application.
  EXPECT_TRUE(sim.physical_key(0x42, 0x30, true));
  EXPECT_EQ(seen, (std::vector<std::string>{"second 66 257", "first 66 physical"}));
  EXPECT_FALSE(key_down(*env.world, 0x42));
  EXPECT_FALSE(sim.take_delivered().events.at(0).injected);

  // Unhooked (through a copy, or by dropping the last one): never called again.
  KeyboardHook copy = *second;
  EXPECT_TRUE(copy.unhook());
  EXPECT_FALSE(second->unhook());
  // Assigning an empty hook drops the last handle to first, which removes it without an explicit
  // unhook.
  first = KeyboardHook{};
  EXPECT_EQ(sim.keyboard_hooks(), 0u);
  seen.clear();
  EXPECT_EQ(send(*env.world, {vk_key(0x41), vk_key(0x41, kKeyEventKeyUp)}), 2u);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sim.take_delivered().events.size(), 2u);
}

TEST(InputSimSendInput, HookFlagsAndMessagesFollowTheModifiers) {
  ManualWorld env;
  std::vector<KeyboardHookEvent> seen;
  auto hook = set_windows_hook_ex_keyboard_ll(
      [&](int code, const KeyboardHookEvent& e) {
        seen.push_back(e);
        return call_next_hook_ex(code, e);
      },
      *env.world);
  ASSERT_TRUE(hook);
  send(*env.world, {scan_key(0x38), vk_key(0x09), vk_key(0x09, kKeyEventKeyUp), scan_key(0x38, kKeyEventKeyUp),
                    scan_key(0x1D, kKeyEventExtendedKey), scan_key(0x5B, kKeyEventExtendedKey)});
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].vk, kVkLMenu);
  // While Alt is down, key messages become system messages and carry the AltDown flag.
  EXPECT_EQ(seen[0].message, kWmSysKeyDown);
  EXPECT_EQ(seen[0].flags, kLlkhfInjected | kLlkhfAltDown);
  EXPECT_EQ(seen[1].message, kWmSysKeyDown);  // Alt+Tab
  EXPECT_EQ(seen[2].message, kWmSysKeyUp);
  EXPECT_EQ(seen[3].message, kWmSysKeyUp);
  // Alt's own release is still a system message, but its flags lack AltDown because Alt is no
  // longer held.
  EXPECT_EQ(seen[3].flags, kLlkhfInjected | kLlkhfUp);
  EXPECT_EQ(seen[4].vk, kVkRControl);
  // The extended flag turns scan 0x1D into the right control key rather than the left.
  EXPECT_EQ(seen[4].flags, kLlkhfInjected | kLlkhfExtended);
  EXPECT_EQ(seen[5].vk, kVkLWin);
  // The hook gets the scan code as sent (0x5B), even though the vk is resolved to kVkLWin.
  EXPECT_EQ(seen[5].scan, 0x5Bu);
}

TEST(InputSimKeyState, ReflectsInjectedKeysAndBothKindsOfMouseButtons) {
  ManualWorld env;
  InputSim sim(*env.world);
  send(*env.world, {scan_key(0x2A), scan_key(0x1D, kKeyEventExtendedKey), vk_key(0x20)});
  // The generic Shift and Control codes read as down when either side is held; only the side that
  // was pressed reports down under its own code.
  EXPECT_TRUE(key_down(*env.world, kVkShift));
  EXPECT_TRUE(key_down(*env.world, kVkLShift));
  EXPECT_FALSE(key_down(*env.world, kVkRShift));
  EXPECT_TRUE(key_down(*env.world, kVkControl));
  EXPECT_TRUE(key_down(*env.world, kVkRControl));
  EXPECT_EQ(get_async_key_state(0x20, *env.world), std::int16_t(-32768));
  // keys_down lists side-specific codes only, never the generic Shift or Control.
  EXPECT_EQ(sim.keys_down(), (std::vector<std::uint32_t>{0x20, kVkLShift, kVkRControl}));
  send(*env.world, {scan_key(0x2A, kKeyEventKeyUp), scan_key(0x1D, kKeyEventExtendedKey | kKeyEventKeyUp),
                    vk_key(0x20, kKeyEventKeyUp)});
  EXPECT_TRUE(sim.keys_down().empty());
  EXPECT_EQ(get_async_key_state(kVkControl, *env.world), 0);

  // A button held through the simulator counts as down, exactly as one pressed through SendInput
  // does.
  sim.set_mouse_button_held(MouseButton::left, true);
  EXPECT_TRUE(key_down(*env.world, kVkLButton));
  EXPECT_FALSE(key_down(*env.world, kVkRButton));
  send(*env.world, {mouse(kMouseEventRightDown)});
  EXPECT_TRUE(key_down(*env.world, kVkRButton));
  send(*env.world, {mouse(kMouseEventRightUp)});
  sim.set_mouse_button_held(MouseButton::left, false);
  EXPECT_FALSE(key_down(*env.world, kVkLButton));
  EXPECT_FALSE(key_down(*env.world, kVkRButton));
}

TEST(InputSimSendInput, RulesTakeOnlyPartOfACall) {
  ManualWorld env;
  InputSim sim(*env.world);
  // Rules are consumed in the order they were added: the first call accepts only 1 input, and the
  // next call fails whole with code 5.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SendInput", SimFailure::accepting(1)).limit(1)));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SendInput", SimFailure::win32_code(5)).limit(1)));
  // Partial acceptance is refused for LockWorkStation, since that call carries no inputs to split.
  EXPECT_FALSE(env.sim().add_rule(OpRule::failing("LockWorkStation", SimFailure::accepting(1))));

  EXPECT_EQ(send(*env.world, {vk_key(0x41), vk_key(0x41, kKeyEventKeyUp)}), 1u);
  EXPECT_EQ(send(*env.world, {vk_key(0x41, kKeyEventKeyUp)}), 0u);
  // Call 1 delivered A's down but dropped its up, and call 2 failed outright, so A stays held.
  EXPECT_TRUE(key_down(*env.world, 0x41));  // the up never arrived
  EXPECT_EQ(send(*env.world, {vk_key(0x41, kKeyEventKeyUp)}), 1u);
  const auto delivered = sim.take_delivered().events;
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].call, 1u);
  // Call numbers count refused calls too: call 2 delivered nothing, yet the next delivery is
  // numbered 3.
  EXPECT_EQ(delivered[1].call, 3u);
  EXPECT_EQ(sim.send_input_calls(), 3u);
}

TEST(InputSimSendInput, TheRecordsOfOneCallAreNeverSplitByAnotherThread) {
  ManualWorld env;
  InputSim sim(*env.world);
  constexpr int kCalls = 300;
  auto sender = [&](std::uint16_t vk) {
    for (int i = 0; i < kCalls; ++i) {
      send(*env.world, {vk_key(vk), vk_key(vk, kKeyEventKeyUp), vk_key(vk), vk_key(vk, kKeyEventKeyUp)});
    }
  };
  std::thread a(sender, 0x41);
  std::thread b(sender, 0x42);
  a.join();
  b.join();
  const auto events = sim.take_delivered().events;
  // 2 threads × 300 calls × 4 inputs = 2400 records, none lost.
  ASSERT_EQ(events.size(), 2u * kCalls * 4);
  // Stepping by four only works if each call's four records are contiguous; an interleaved record
  // would break the match of call or key.
  for (std::size_t i = 0; i < events.size(); i += 4) {
    for (std::size_t j = 1; j < 4; ++j) {
      ASSERT_EQ(events[i + j].call, events[i].call) << i;
      ASSERT_EQ(events[i + j].hook_vk, events[i].hook_vk) << i;
    }
  }
}

TEST(InputSimCursor, StopsAtTheScreensEdgesAndRecordsTheCallersAwareness) {
  ManualWorld env;
  InputSim sim(*env.world);
  // The cursor starts at 960,540.
  EXPECT_EQ(get_physical_cursor_pos(*env.world).value(), (Point{960, 540}));
  sim.set_screen(ScreenRect{-100, 0, 200, 100});
  // Right and bottom are exclusive: shrinking the screen to x -100..199 and y 0..99 pulls the
  // cursor from 960,540 to 199,99.
  EXPECT_EQ(sim.cursor(), (Point{199, 99}));
  ASSERT_TRUE(set_physical_cursor_pos(-5000, 50, *env.world));
  // x -5000 stops at the left edge, -100; y 50 is inside the screen and is kept.
  EXPECT_EQ(get_physical_cursor_pos(*env.world).value(), (Point{-100, 50}));
  ASSERT_TRUE(set_thread_dpi_awareness_context(kDpiAwarenessContextPerMonitorAwareV2, *env.world));
  ASSERT_TRUE(set_physical_cursor_pos(10, 20, *env.world));
  // Each record holds the requested point, the point reached after clamping, and the calling
  // thread's awareness at that moment.
  EXPECT_EQ(sim.cursor_sets(),
            (std::vector<CursorSet>{{{-5000, 50}, {-100, 50}, kDpiAwarenessContextUnaware},
                                    {{10, 20}, {10, 20}, kDpiAwarenessContextPerMonitorAwareV2}}));

  // Relative mouse moves of SendInput stop at the edges too.
  send(*env.world, {MouseInput{.dx = 1000, .dy = -1000, .flags = kMouseEventMove}});
  // From 199,99, dx +1000 stays at the right edge 199 and dy -1000 stops at the top edge 0.
  EXPECT_EQ(sim.cursor(), (Point{199, 0}));

  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("GetPhysicalCursorPos", SimFailure::win32_code(5)).limit(1)));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetPhysicalCursorPos", SimFailure::win32_code(1459)).limit(1)));
  EXPECT_EQ(get_physical_cursor_pos(*env.world).error(), 5u);
  EXPECT_EQ(set_physical_cursor_pos(0, 0, *env.world).error(), 1459u);
  // Neither failed call moved the cursor.
  EXPECT_EQ(sim.cursor(), (Point{199, 0}));
}

TEST(InputSimDpi, EachThreadHasItsOwnContext) {
  ManualWorld env;
  InputSim sim(*env.world);
  EXPECT_EQ(get_thread_dpi_awareness_context(*env.world), kDpiAwarenessContextUnaware);
  // The set returns the context it replaced.
  EXPECT_EQ(set_thread_dpi_awareness_context(kDpiAwarenessContextPerMonitorAwareV2, *env.world).value(),
            kDpiAwarenessContextUnaware);
  EXPECT_EQ(get_thread_dpi_awareness_context(*env.world), kDpiAwarenessContextPerMonitorAwareV2);
  std::optional<DpiAwarenessContext> other;
  sim.set_process_dpi_awareness(kDpiAwarenessContextSystemAware);
  // A new thread starts with the process awareness, not with the awareness of the thread that
  // created it.
  std::thread([&] { other = get_thread_dpi_awareness_context(*env.world); }).join();
  EXPECT_EQ(other, kDpiAwarenessContextSystemAware);
  EXPECT_EQ(get_thread_dpi_awareness_context(*env.world), kDpiAwarenessContextPerMonitorAwareV2);

  // -6 and 0 are rejected as invalid parameters, before any failure rule is consulted.
  EXPECT_EQ(set_thread_dpi_awareness_context(-6, *env.world).error(), kErrorInvalidParameter);
  EXPECT_EQ(set_thread_dpi_awareness_context(0, *env.world).error(), kErrorInvalidParameter);
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("GetThreadDpiAwarenessContext", SimFailure::win32_code(5)).limit(1)));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetThreadDpiAwarenessContext", SimFailure::win32_code(87)).limit(1)));
  // A failed get yields nullopt rather than an error code.
  EXPECT_EQ(get_thread_dpi_awareness_context(*env.world), std::nullopt);
  EXPECT_EQ(set_thread_dpi_awareness_context(kDpiAwarenessContextUnaware, *env.world).error(), 87u);
  // The failed set left this thread's context unchanged.
  EXPECT_EQ(get_thread_dpi_awareness_context(*env.world), kDpiAwarenessContextPerMonitorAwareV2);
}

TEST(InputSimLock, CountsLocksAndFollowsTheRules) {
  ManualWorld env;
  InputSim sim(*env.world);
  EXPECT_TRUE(lock_work_station(*env.world));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("LockWorkStation", SimFailure::win32_code(5)).limit(1)));
  EXPECT_EQ(lock_work_station(*env.world).error(), 5u);
  // Only the successful lock is counted; the failed one is not.
  EXPECT_EQ(sim.lock_count(), 1u);
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetWindowsHookExW", SimFailure::win32_code(1428)).limit(1)));
  // A failure rule on SetWindowsHookExW makes the install return its code instead of a hook.
  EXPECT_EQ(set_windows_hook_ex_keyboard_ll([](int code, const KeyboardHookEvent& e) { return call_next_hook_ex(code, e); },
                                            *env.world)
                .error(),
            1428u);
}

class InputControlTest : public ::testing::Test {
 protected:
  // Sends one JSON control line and records a test failure unless the reply parses and carries ok
  // true.
  base::json::Value call(std::string_view line) {
    const std::string answer = env_.world->handle_control_line(line);
    auto reply = base::json::parse(answer);
    EXPECT_TRUE(reply) << line;
    const auto* ok = reply ? reply->get("ok") : nullptr;
    EXPECT_TRUE(ok != nullptr && ok->as_bool() == true) << line << " -> " << answer;
    // Returns an empty value on a parse failure, so the caller can continue after the failure has
    // been recorded.
    return reply ? *reply : base::json::Value();
  }
  // True only for a parsed reply whose ok field is present and false; a reply that does not parse
  // does not count as refused.
  bool refused(std::string_view line) {
    auto reply = base::json::parse(env_.world->handle_control_line(line));
    return reply && reply->get("ok") != nullptr && reply->get("ok")->as_bool() == false;
  }

  ManualWorld env_;
};

TEST_F(InputControlTest, TypedReadGivesWhatTheApplicationReceivedSinceTheLastRead) {
  // For one call, only the first 2 inputs are accepted, so C's release is dropped.
  call(R"({"op": "port.fail", "call": "SendInput", "accept": 2, "times": 1})");
  EXPECT_EQ(send(*env_.world, {scan_key(0x1D), vk_key(0x43), vk_key(0x43, kKeyEventKeyUp)}), 2u);
  send(*env_.world, {mouse(kMouseEventWheel, static_cast<std::uint32_t>(-12000))});

  auto reply = call(R"({"op": "typed.read"})");
  const auto* events = reply.get("events")->as_array();
  ASSERT_EQ(events->size(), 3u);
  const auto& control = (*events)[0];
  EXPECT_EQ(*control.get("type")->as_string(), "key");
  EXPECT_EQ(control.get("vk")->as_u64(), 0u);
  EXPECT_EQ(control.get("scan")->as_u64(), 0x1Du);
  // 0x8 is the scan-code flag that scan_key always sets; vk is 0, so the resolved key appears only
  // under "key".
  EXPECT_EQ(control.get("flags")->as_u64(), 0x8u);
  EXPECT_EQ(control.get("key")->as_u64(), kVkLControl);
  EXPECT_EQ(control.get("injected")->as_bool(), true);
  EXPECT_EQ(control.get("up")->as_bool(), false);
  EXPECT_EQ(control.get("call")->as_u64(), 1u);
  EXPECT_EQ((*events)[1].get("vk")->as_u64(), 0x43u);
  const auto& wheel = (*events)[2];
  EXPECT_EQ(*wheel.get("type")->as_string(), "mouse");
  // mouseData is read back signed, so -12000 survives its trip through the unsigned field.
  EXPECT_EQ(wheel.get("mouseData")->as_i64(), -12000);
  EXPECT_EQ(wheel.get("flags")->as_u64(), kMouseEventWheel);
  EXPECT_EQ(wheel.get("call")->as_u64(), 2u);
  // A read drains what it returned, so a second read right after is empty.
  EXPECT_TRUE(call(R"({"op": "typed.read"})").get("events")->as_array()->empty());

  auto state = call(R"({"op": "input.state"})");
  // The up of c was refused, and control's never sent.
  ASSERT_EQ(state.get("keysDown")->as_array()->size(), 2u);
  // C (0x43) is listed before control.
  EXPECT_EQ((*state.get("keysDown")->as_array())[0].as_u64(), 0x43u);
  EXPECT_EQ((*state.get("keysDown")->as_array())[1].as_u64(), kVkLControl);
  EXPECT_EQ(state.get("sendInputCalls")->as_u64(), 2u);
}

TEST_F(InputControlTest, MouseButtonsCursorScreenAndPhysicalKeys) {
  auto reply = call(R"({"op": "input.mouse_button", "button": "middle", "held": true})");
  EXPECT_EQ(reply.get("down")->as_bool(), true);
  EXPECT_TRUE(key_down(*env_.world, kVkMButton));
  EXPECT_TRUE(refused(R"({"op": "input.mouse_button", "button": "x1", "held": true})"));

  // Only x is given: the new screen is applied first, then x 5000 is clamped to 1279, and y stays
  // at 540.
  reply = call(R"({"op": "input.cursor", "x": 5000, "screen": {"left": 0, "top": 0, "right": 1280, "bottom": 720}})");
  EXPECT_EQ(reply.get("cursor")->get("x")->as_i64(), 1279);
  EXPECT_EQ(reply.get("cursor")->get("y")->as_i64(), 540);
  EXPECT_EQ(reply.get("screen")->get("right")->as_i64(), 1280);
  // A screen with no width (left equals right) is refused.
  EXPECT_TRUE(refused(R"({"op": "input.cursor", "screen": {"left": 0, "top": 0, "right": 0, "bottom": 720}})"));

  // input.key sends a physical key, so the record read below is not marked injected.
  reply = call(R"({"op": "input.key", "vk": 65, "up": false})");
  EXPECT_EQ(reply.get("delivered")->as_bool(), true);
  auto state = call(R"({"op": "input.state"})");
  EXPECT_EQ((*state.get("keysDown")->as_array())[0].as_u64(), 65u);
  EXPECT_EQ(state.get("mouseButtonsDown")->get("middle")->as_bool(), true);
  EXPECT_EQ(state.get("locks")->as_u64(), 0u);
  const auto events = call(R"({"op": "typed.read"})");
  EXPECT_EQ((*events.get("events")->as_array())[0].get("injected")->as_bool(), false);

  call(R"({"op": "port.fail", "call": "LockWorkStation", "win32": 5, "times": 1})");
  EXPECT_EQ(lock_work_station(*env_.world).error(), 5u);
  // Partial acceptance is refused for LockWorkStation, and any rule that asks for both accept and
  // win32 is refused as well.
  EXPECT_TRUE(refused(R"({"op": "port.fail", "call": "LockWorkStation", "accept": 1})"));
  EXPECT_TRUE(refused(R"({"op": "port.fail", "call": "SendInput", "accept": 1, "win32": 5})"));
}

}  // namespace
}  // namespace quelto::winport::input_test
