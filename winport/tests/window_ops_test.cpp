// Monitors, window rectangles and DPI, styles, registered messages, properties, window
// procedures and the input state of window_ops.h over the simulated world.

#include "winport/window_ops.h"

#include <gtest/gtest.h>

#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/window_ops_sim.h"
#include "winport/window_show.h"

namespace quelto::winport {
namespace {

// Each test gets a fresh world with two monitors and one program window, created in that order.
class WindowOpsTest : public ::testing::Test {
 protected:
  // The monitors are replaced before the window exists, so the window is placed in a world that
  // holds only these two.
  void SetUp() override {
    // A 100 % monitor on the left of a 150 % primary one.
    WindowOpsSim(world).set_monitors({make_monitor(-1280, 0, 1280, 1024, 96, false),
                                      make_monitor(0, 0, 2880, 1620, 144, true, 60)});
    window = world.create_window(program_window("w", "w"));
  }

  // Built from the default scenario before SetUp runs.
  SimWorld world{default_scenario()};
  // Stays 0 until SetUp creates the window.
  WindowHandle window = 0;
};

TEST_F(WindowOpsTest, MonitorsComePrimaryFirstAndTheNearestIsChosen) {
  const auto monitors = enum_display_monitors(world);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].primary);
  // The primary's work area is 60 pixels shorter than the 1620-high monitor given in SetUp.
  EXPECT_EQ(monitors[0].work, (Rect{0, 0, 2880, 1560}));
  struct Case {
    const char* name;
    Rect rect;
    std::uint32_t dpi;
  };
  // The monitor is the one holding most of the rect: {-300, 0, 100, 100} has 300 pixels on the
  // left monitor and 100 on the primary, so 96; {-100, 0, 300, 100} is the reverse, so 144.
  const Case cases[] = {
      {"inside the primary", {100, 100, 400, 300}, 144},
      {"mostly on the left one", {-300, 0, 100, 100}, 96},
      {"mostly on the primary", {-100, 0, 300, 100}, 144},
      {"off every monitor, nearest the left one", {-5000, 200, -4900, 300}, 96},
      {"below the primary", {500, 5000, 600, 5100}, 144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rect's width and height are cast to std::int32_t for the size arguments.
    ASSERT_TRUE(set_window_pos(window, c.rect.left, c.rect.top, static_cast<std::int32_t>(c.rect.width()),
                               static_cast<std::int32_t>(c.rect.height()), 0, world));
    // Each rect reads back exactly as set, even one off every monitor.
    EXPECT_EQ(get_window_rect(window, world).value(), c.rect);
    EXPECT_EQ(get_dpi_for_window(window, world), c.dpi);
    // The DPI of the window and of the monitor chosen for its rect agree in each case.
    EXPECT_EQ(get_monitor_info(monitor_from_rect(c.rect, world), world).value().dpi, c.dpi);
  }
  // A monitor handle the world never gave out is an invalid parameter.
  EXPECT_EQ(get_monitor_info(99, world).error(), kErrorInvalidParameter);
}

TEST_F(WindowOpsTest, SetWindowPosKeepsWhatItsFlagsKeep) {
  ASSERT_TRUE(set_window_pos(window, 10, 20, 300, 200, 0, world));
  // kSwpNoSize moves to (50, 60) but keeps the 300 by 200 size, ignoring the 1 by 1 passed.
  ASSERT_TRUE(set_window_pos(window, 50, 60, 1, 1, kSwpNoSize, world));
  EXPECT_EQ(get_window_rect(window, world).value(), (Rect{50, 60, 350, 260}));
  // kSwpNoMove keeps (50, 60) and takes the new 40 by 30 size, giving right 90 and bottom 90.
  ASSERT_TRUE(set_window_pos(window, 0, 0, 40, 30, kSwpNoMove, world));
  EXPECT_EQ(get_window_rect(window, world).value(), (Rect{50, 60, 90, 90}));
  EXPECT_EQ(set_window_pos(0x999999, 0, 0, 1, 1, 0, world).error(), kErrorInvalidWindowHandle);
  // An unknown window has DPI 0 rather than an error.
  EXPECT_EQ(get_dpi_for_window(0x999999, world), 0u);
}

TEST_F(WindowOpsTest, StylesLayeredOpacityAndFailures) {
  // Alpha can only be set once the window carries the layered extended style.
  EXPECT_EQ(set_layered_window_alpha(window, 255, world).error(), kErrorInvalidParameter);  // not layered
  // Setting the extended style returns the previous one, 0 for a new window.
  EXPECT_EQ(set_window_ex_style(window, kWsExLayered | kWsExTopmost, world).value(), 0u);
  EXPECT_EQ(get_window_ex_style(window, world), kWsExLayered | kWsExTopmost);
  ASSERT_TRUE(set_layered_window_alpha(window, 255, world));
  EXPECT_EQ(WindowOpsSim(world).layered_alpha(window), std::uint8_t{255});

  // A rule that makes SetWindowLongPtrW fail with Win32 code 5; times = 1 limits it to the next
  // call.
  auto once = OpRule::failing("SetWindowLongPtrW", SimFailure::win32_code(5));
  once.times = 1;
  ASSERT_TRUE(world.ble().add_rule(once));
  // The injected code surfaces unchanged as the error.
  EXPECT_EQ(set_window_ex_style(window, 0, world).error(), 5u);
  EXPECT_EQ(get_window_ex_style(window, world), kWsExLayered | kWsExTopmost);  // unchanged
  // The rule is used up, so the same call now succeeds and returns the style kept through the
  // failure.
  EXPECT_EQ(set_window_ex_style(window, 0, world).value(), kWsExLayered | kWsExTopmost);
}

TEST_F(WindowOpsTest, MessagesPropertiesAndProceduresChain) {
  const std::uint32_t id = register_window_message("Test.One", world);
  // Registered ids start at 0xC000; equal names give equal ids and an empty name gives 0.
  EXPECT_GE(id, 0xC000u);
  EXPECT_EQ(register_window_message("Test.One", world), id);
  EXPECT_NE(register_window_message("Test.Two", world), id);
  EXPECT_EQ(register_window_message("", world), 0u);

  // A missing property reads 0, and removal returns the stored value once, then 0.
  EXPECT_EQ(get_prop(window, "P", world), 0u);
  EXPECT_TRUE(set_prop(window, "P", 42, world));
  EXPECT_EQ(get_prop(window, "P", world), 42u);
  EXPECT_EQ(remove_prop(window, "P", world), 42u);
  EXPECT_EQ(remove_prop(window, "P", world), 0u);
  // Properties cannot be set on an unknown window.
  EXPECT_FALSE(set_prop(0x999999, "P", 1, world));

  // A subclass answers its message and hands the rest to the procedure it replaced.
  auto base_proc = std::make_shared<const WindowProc>(
      [](WindowHandle, std::uint32_t, std::uint64_t w, std::int64_t) -> std::int64_t { return static_cast<std::int64_t>(w); });
  // The first procedure set reports no previous one.
  EXPECT_EQ(set_window_proc(window, base_proc, world).value(), nullptr);
  // Clearing the procedure returns base_proc, which the subclass then chains to.
  WindowProcRef previous = set_window_proc(window, nullptr, world).value();
  auto sub = std::make_shared<const WindowProc>(
      [&](WindowHandle h, std::uint32_t m, std::uint64_t w, std::int64_t l) -> std::int64_t {
        // previous is captured by reference, so it must stay in scope while sub can run.
        return m == id ? 7 : call_window_proc(previous, h, m, w, l);
      });
  ASSERT_TRUE(set_window_proc(window, sub, world));
  EXPECT_EQ(send_message(window, id, 0, 0, world), 7);
  // Any other message falls through to base_proc, which echoes wParam 5.
  EXPECT_EQ(send_message(window, 0x400, 5, 0, world), 5);
  // Sending to an unknown window answers 0.
  EXPECT_EQ(send_message(0x999999, id, 0, 0, world), 0);
  ASSERT_TRUE(set_window_proc(window, nullptr, world));  // the default procedure answers 0
  EXPECT_EQ(send_message(window, id, 0, 0, world), 0);
}

TEST_F(WindowOpsTest, CaptureChildrenAndMenuModes) {
  const WindowHandle child = world.create_window(program_window("", "child"));
  const WindowHandle grandchild = world.create_window(program_window("", "grandchild"));
  WindowOpsSim(world).set_parent(child, window);
  WindowOpsSim(world).set_parent(grandchild, child);
  // is_child follows parents transitively, and only downward.
  EXPECT_TRUE(is_child(window, child, world));
  EXPECT_TRUE(is_child(window, grandchild, world));
  EXPECT_FALSE(is_child(child, window, world));

  EXPECT_EQ(get_capture(world), 0u);
  WindowOpsSim(world).set_capture(grandchild);
  EXPECT_EQ(get_capture(world), grandchild);
  world.destroy_window(grandchild);
  // Destroying the captured window also clears the capture.
  EXPECT_EQ(get_capture(world), 0u);  // a window that is gone holds nothing

  // Thread id 0 is rejected, while another id answers with no flags set.
  EXPECT_EQ(get_gui_thread_info(0, world).error(), kErrorInvalidParameter);
  EXPECT_EQ(get_gui_thread_info(1234, world).value().flags, 0u);
  // The control line sets menu-mode flags, read back for the foreground window's thread.
  const std::string armed = world.handle_control_line(R"({"op":"windows.menu_mode","flags":4})");
  ASSERT_NE(armed.find("\"ok\":true"), std::string::npos) << armed;
  EXPECT_EQ(get_gui_thread_info(world.window_thread(world.foreground()), world).value().flags, kGuiInMenuMode);
  // A control line with an empty monitor list is refused.
  EXPECT_NE(world.handle_control_line(R"({"op":"windows.monitors","monitors":[]})").find("\"ok\":false"),
            std::string::npos);
}

}  // namespace
}  // namespace quelto::winport
