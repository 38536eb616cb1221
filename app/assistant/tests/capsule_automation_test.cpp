// Capsule automation as the assistant drives it: automation messages sent to the host
// through the control socket (shell.send_message, as another process sends them), the
// capsule moved aside and back, timed on the manual clock.

#include "app/assistant/capsule_automation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "app/tests/app_fixture.h"
#include "base/json/reader.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/window_ops_sim.h"
#include "winport/window_ops.h"
#include "winport/window_show.h"

namespace quelto::app::assistant {
namespace {

using namespace std::chrono_literals;
using quelto::testing::eventually;

constexpr winport::Rect kHome{1500, 800, 1810, 924};  // the capsule's own place, 310 x 124 at 96 DPI

class CapsuleAutomationTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    start(/*run_setup=*/false);
    ASSERT_TRUE(automation.install(*app_));
  }

  void set_monitor(std::uint32_t dpi, std::int32_t width = 1920, std::int32_t height = 1080) {
    winport::WindowOpsSim(world_).set_monitors({winport::make_monitor(0, 0, width, height, dpi, true)});
  }

  // The capsule at `home` (physical pixels).
  winport::WindowHandle open_capsule(bool transparent = true, winport::Rect home = kHome) {
    shell::WindowConfig c;
    c.label = "ai-capsule";
    c.title = "岚宝字幕";
    c.decorations = false;
    c.transparent = transparent;
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.focused = false;
    EXPECT_TRUE(shell_->create_window(c));
    const winport::WindowHandle h = *shell_->native_handle("ai-capsule");
    EXPECT_TRUE(winport::set_window_pos(h, home.left, home.top, static_cast<std::int32_t>(home.width()),
                                        static_cast<std::int32_t>(home.height()), 0, world_));
    return h;
  }

  // The host's answer to one automation message; -1 when the op failed.
  std::int64_t send(std::uint64_t wparam, std::int64_t lparam) {
    const std::string line = std::string(R"({"op":"shell.send_message","property":")") +
                             std::string(kAutomationHostProperty) + R"(","message":")" +
                             std::string(kAutomationMessageName) + R"(","wParam":)" + std::to_string(wparam) +
                             R"(,"lParam":)" + std::to_string(lparam) + "}";
    auto reply = base::json::parse(world_.handle_control_line(line));
    if (!reply || !reply->get("result")) {
      ADD_FAILURE() << line;
      return -1;
    }
    return *reply->get("result")->as_i64();
  }

  static std::int64_t running(std::uint64_t label) { return static_cast<std::int64_t>(0x40000000 + label); }

  std::string label() const { return *automation.snapshot().get("label")->as_string(); }
  bool shown_active() const { return *automation.snapshot().get("active")->as_bool(); }
  winport::Rect rect(winport::WindowHandle h) { return winport::get_window_rect(h, world_).value(); }

  CapsuleAutomation automation;
};

TEST_F(CapsuleAutomationTest, HostCarriesThePropertyAndInstallsOnce) {
  const winport::WindowHandle main = *shell_->native_handle("main");
  EXPECT_EQ(winport::get_prop(main, kAutomationHostProperty, world_), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(automation.install(*app_).error(), "胶囊避让重复初始化");
  // Without a capsule there is nothing to move: the announcement is taken.
  EXPECT_EQ(send(9, running(2)), 1);
  EXPECT_EQ(label(), "处理音乐");
  EXPECT_FALSE(automation.is_displaced());
  // The main window's end removes the timer and the property.
  ASSERT_TRUE(shell_->destroy_window("main"));
  EXPECT_EQ(winport::get_prop(main, kAutomationHostProperty, world_), 0u);
  EXPECT_FALSE(shown_active());
}

TEST_F(CapsuleAutomationTest, RepliesAndLabels) {
  open_capsule();
  struct Case {
    std::int64_t lparam;
    const char* label;
  };
  const Case cases[] = {{running(1), "操作微信"},  {running(11), "核对转发内容"}, {running(12), "执行任务"},
                        {1, "执行任务"},           {running(0), "执行任务"}};
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lparam);
    // A later automation shows over the earlier ones.
    EXPECT_EQ(send(++id, c.lparam), 1);
    EXPECT_EQ(label(), c.label);
    EXPECT_TRUE(shown_active());
  }
  // Refused outright: no id, or a negative lParam.
  EXPECT_EQ(send(0, running(1)), 0);
  EXPECT_EQ(send(200, -1), 0);
  // Repeating the first one keeps its place: the newest stays in front.
  EXPECT_EQ(send(101, running(1)), 1);
  EXPECT_EQ(label(), "执行任务");
}

TEST_F(CapsuleAutomationTest, EntriesExpireAfterThreeSecondsAndTheCapsuleReturnsWithItsOwnStyle) {
  const winport::WindowHandle capsule = open_capsule(/*transparent=*/true);
  const std::uint32_t before = winport::get_window_ex_style(capsule, world_);
  ASSERT_NE(before & winport::kWsExLayered, 0u);

  EXPECT_EQ(send(1, running(3)), 1);
  EXPECT_TRUE(automation.is_displaced());
  EXPECT_EQ(winport::get_window_ex_style(capsule, world_), before | kAvoidanceStyleBits);
  EXPECT_FALSE(winport::WindowOpsSim(world_).layered_alpha(capsule));  // it was layered already

  clock.advance(2s);
  EXPECT_EQ(send(1, running(3)), 1);  // repeated: three more seconds
  clock.advance(2900ms);
  ASSERT_TRUE(automation.run_step());
  EXPECT_TRUE(automation.is_displaced());
  EXPECT_EQ(*automation.snapshot().get("elapsed_seconds")->as_u64(), 4u);

  clock.advance(100ms);  // three seconds after the last announcement: the timer puts it back
  EXPECT_TRUE(eventually([&] { return !automation.is_displaced(); }));
  EXPECT_EQ(rect(capsule), kHome);
  EXPECT_EQ(winport::get_window_ex_style(capsule, world_), before);  // WS_EX_LAYERED kept
  EXPECT_FALSE(shown_active());
  EXPECT_EQ(label(), "执行任务");

  // A capsule without WS_EX_LAYERED gets it (opaque) and loses it again.
  ASSERT_TRUE(shell_->destroy_window("ai-capsule"));
  const winport::WindowHandle plain = open_capsule(/*transparent=*/false);
  const std::uint32_t plain_style = winport::get_window_ex_style(plain, world_);
  EXPECT_EQ(send(2, running(0)), 1);
  EXPECT_EQ(winport::WindowOpsSim(world_).layered_alpha(plain), std::uint8_t{255});
  EXPECT_EQ(send(2, 0), 1);  // ended: back at once
  EXPECT_EQ(winport::get_window_ex_style(plain, world_), plain_style);
  EXPECT_EQ(rect(plain), kHome);
}

TEST_F(CapsuleAutomationTest, AnEndedIdIsIgnoredForSixSeconds) {
  open_capsule();
  EXPECT_EQ(send(5, running(1)), 1);
  EXPECT_EQ(send(5, 0), 1);
  EXPECT_FALSE(automation.is_displaced());

  clock.advance(5900ms);
  EXPECT_EQ(send(5, running(1)), 1);  // answered, but it does not come back
  EXPECT_FALSE(automation.is_displaced());
  EXPECT_FALSE(shown_active());

  EXPECT_EQ(send(6, running(4)), 1);  // another id does
  EXPECT_TRUE(automation.is_displaced());
  EXPECT_EQ(label(), "操作网页");
  EXPECT_EQ(send(6, 0), 1);

  clock.advance(100ms);  // the quarantine is over
  EXPECT_EQ(send(5, running(1)), 1);
  EXPECT_TRUE(automation.is_displaced());
  EXPECT_EQ(label(), "操作微信");
}

// 310 x 36 logical pixels, 12 from the left and 12 above the bottom of the work area (a
// 40-pixel taskbar below it), scaled by the monitor's DPI and narrowed on a small screen.
TEST_F(CapsuleAutomationTest, TheStripFollowsTheMonitorsDpi) {
  struct Case {
    std::uint32_t dpi;
    std::int32_t width;
    winport::Rect strip;
  };
  const Case cases[] = {
      {96, 1920, {12, 992, 322, 1028}},
      {144, 1920, {18, 968, 483, 1022}},  // 465 x 54, 72 above the work area's bottom (1040)
      {192, 3840, {24, 944, 644, 1016}},
      {96, 200, {12, 992, 188, 1028}},  // only 200 - 24 pixels available
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    set_monitor(c.dpi, c.width);
    const winport::Rect home{0, 100, 100, 200};
    const winport::WindowHandle capsule = open_capsule(true, home);
    EXPECT_EQ(avoidance_strip(winport::Rect{0, 0, c.width, 1040}, c.dpi), c.strip);
    EXPECT_EQ(send(++id, running(6)), 1);
    EXPECT_EQ(rect(capsule), c.strip);
    EXPECT_EQ(send(id, 0), 1);
    EXPECT_EQ(rect(capsule), home);
    ASSERT_TRUE(shell_->destroy_window("ai-capsule"));
  }
}

// A drag on the capsule or a menu open in the foreground: the announcement is answered 0,
// logged and withdrawn; once the user lets go the next one moves the capsule.
TEST_F(CapsuleAutomationTest, CaptureAndMenuModeRefuseWithTheirLogLine) {
  const winport::WindowHandle capsule = open_capsule();
  struct Case {
    const char* arm;
    const char* release;
    const char* text;
  };
  const Case cases[] = {
      {R"({"op":"windows.capture","label":"ai-capsule"})", R"({"op":"windows.capture","handle":0})",
       "胶囊正在交互，尚未完成避让"},
      {R"({"op":"windows.menu_mode","flags":16})", R"({"op":"windows.menu_mode","flags":0})",
       "宿主菜单正在交互，尚未完成避让"},
  };
  std::uint64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NE(world_.handle_control_line(c.arm).find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(send(++id, running(1)), 0);
    EXPECT_TRUE(log().contains(std::string("capsule_automation rejected: ") + c.text));
    EXPECT_FALSE(automation.is_displaced());
    EXPECT_EQ(rect(capsule), kHome);
    EXPECT_FALSE(shown_active());
    ASSERT_TRUE(automation.run_step());  // withdrawn: nothing left to avoid for

    ASSERT_NE(world_.handle_control_line(c.release).find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(send(id, running(1)), 1);
    EXPECT_TRUE(automation.is_displaced());
    EXPECT_EQ(send(id, 0), 1);
  }
  // A child window of the capsule holding the capture counts as the capsule.
  const winport::WindowHandle child = world_.create_window(winport::program_window("", "child"));
  winport::WindowOpsSim(world_).set_parent(child, capsule);
  winport::WindowOpsSim(world_).set_capture(child);
  EXPECT_EQ(send(99, running(1)), 0);
}

// A failing window call during the avoidance puts the capsule back and says why; during a
// timer tick the restore is retried and logged as pending.
TEST_F(CapsuleAutomationTest, FailingWindowCallsAreReportedAndRetried) {
  const winport::WindowHandle capsule = open_capsule();
  auto once = winport::OpRule::failing("SetWindowPos", winport::SimFailure::win32_code(5));
  once.times = 1;  // the avoidance fails, the restore after it works
  ASSERT_TRUE(world_.ble().add_rule(once));
  EXPECT_EQ(send(30, running(1)), 0);
  EXPECT_TRUE(log().contains("capsule_automation rejected: 无法设置胶囊避让位置"));
  EXPECT_FALSE(automation.is_displaced());
  EXPECT_EQ(rect(capsule), kHome);
  EXPECT_EQ(send(30, running(1)), 1);
  EXPECT_TRUE(automation.is_displaced());

  ASSERT_TRUE(world_.ble().add_rule(winport::OpRule::failing("SetWindowPos", winport::SimFailure::win32_code(5))));
  clock.advance(3s);
  EXPECT_TRUE(log().wait_for("capsule_automation restore_pending: 无法设置胶囊避让位置"));
  EXPECT_TRUE(automation.is_displaced());
  world_.ble().clear_rules();
  EXPECT_TRUE(eventually([&] { return !automation.is_displaced(); }));
  EXPECT_EQ(rect(capsule), kHome);
}

}  // namespace
}  // namespace quelto::app::assistant
