// The shortcut-capture route from the key gate to the capture-event thread's queue: the
// key input service installs the application's sink in the gate's write-once cell; a key
// without a name arrives as one that cannot be recorded.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/lifecycle.h"
#include "app/services/key_input_service.h"
#include "base/clock.h"
#include "quelto-windows/keys/key_gate.h"
#include "quelto-windows/link/voice_key_state.h"
#include "winport/input.h"

namespace quelto::app::testing {
namespace {

TEST(ShortcutCaptureRouteTest, CapturedKeysReachTheCaptureThreadsQueueAndTheFirstSinkStays) {
  windows::reset_voice_key_state_for_tests();
  windows::reset_key_gate_cells_for_tests();
  base::ManualClock clock;
  auto [sender, receiver] = base::channel<services::CapturedKeyEdge>(clock, kCaptureQueueCapacity);
  auto keys = services::make_key_input_service();
  ASSERT_TRUE(keys->set_shortcut_capture_sink(make_capture_sink(std::move(sender))));
  bool later_called = false;
  ASSERT_TRUE(keys->set_shortcut_capture_sink([&](std::optional<model::KeyCode>, bool) { later_called = true; }));

  // The gate's hook is not installed: capture is refused.
  EXPECT_EQ(windows::begin_shortcut_capture().error(), "键盘保护钩子尚未就绪，请稍后重试");

  // With the gate active and capture on, a key press and its release reach the queue.
  auto& gate = windows::key_gate_state();
  gate.gate_active = true;
  gate.capture_active = true;
  auto event = [](bool pressed, std::uint32_t vk, std::uint32_t scan) {
    return windows::KeyGateEvent{.message = pressed ? winport::kWmKeyDown : winport::kWmKeyUp,
                                 .vk = vk, .scan = scan, .flags = 0, .time = 0};
  };
  EXPECT_TRUE(windows::key_gate_decide(event(true, 0x43, 0x2E)));
  EXPECT_TRUE(windows::key_gate_decide(event(false, 0x43, 0x2E)));
  // F13 has no key name: it reaches the queue as a key that cannot be recorded.
  EXPECT_TRUE(windows::key_gate_decide(event(true, 0x7C, 0x64)));
  std::vector<services::CapturedKeyEdge> received;
  while (auto edge = receiver.try_recv()) received.push_back(*edge);
  EXPECT_EQ(received, (std::vector<services::CapturedKeyEdge>{
                          {model::KeyCode::c, true}, {model::KeyCode::c, false}, {std::nullopt, true}}));
  EXPECT_FALSE(later_called);

  windows::reset_voice_key_state_for_tests();
  windows::reset_key_gate_cells_for_tests();
}

}  // namespace
}  // namespace quelto::app::testing
