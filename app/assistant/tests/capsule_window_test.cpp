// The capsule window: its options and placement, collapse and dock as pure geometry and on
// the shell's window, the capsule settings opener and the status object.

#include "app/assistant/capsule_window.h"

#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"
#include "base/json/writer.h"
#include "winport/sim/window_ops_sim.h"
#include "winport/window_show.h"

namespace quelto::app::assistant {
namespace {

// Logical work area shared by the pure geometry tests.
const LogicalRect kArea{0, 0, 1920, 1040};

// The capsule is first clamped into the area, then docked flush to the nearest edge whose gap is
// at most 24 (inclusive). On equal gaps left wins over top and right over bottom. With no edge in
// reach the plan is "floating", or none when dock_only is set.
TEST(CapsuleDockGeometry, NearestEdgeWithinTwentyFourPixels) {
  struct Case {
    const char* name;
    LogicalRect rect;
    bool dock_only;
    std::optional<DockPlan> plan;
  };
  // Right gap 1920 - 1900 = 20 and bottom gap 1040 - 1018 = 22, so right is nearer and x becomes
  // 1920 - 310 = 1610.
  const Case cases[] = {
      {"20 from the right, 22 from the bottom", {1590, 894, 310, 124}, false, DockPlan{"right", {1610, 894, 310, 124}}},
      {"equal gaps of 10 left and top", {10, 10, 310, 124}, false, DockPlan{"left", {0, 10, 310, 124}}},
      {"equal gaps right and bottom", {1600, 906, 310, 124}, false, DockPlan{"right", {1610, 906, 310, 124}}},
      {"top only", {800, 5, 310, 124}, true, DockPlan{"top", {800, 0, 310, 124}}},
      {"bottom exactly 24 away", {800, 892, 310, 124}, true, DockPlan{"bottom", {800, 916, 310, 124}}},
      {"100 from every edge, floating", {100, 100, 310, 124}, false, DockPlan{"floating", {100, 100, 310, 124}}},
      {"100 from every edge, dock only", {100, 100, 310, 124}, true, std::nullopt},
      {"hanging off the left: clamped, then docked", {-50, 400, 310, 124}, true, DockPlan{"left", {0, 400, 310, 124}}},
      {"larger than the area", {0, 0, 4000, 2000}, false, DockPlan{"left", {0, 0, 1920, 1040}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_dock_plan(c.rect, kArea, c.dock_only), c.plan);
  }
}

// The pill's size scales with the plan's width. Horizontal pills (top, bottom, floating) are
// centred along the width and vertical pills (left, right) along the height, against the docked
// edge.
TEST(CapsuleDockGeometry, PillsScaleWithTheCapsulesWidth) {
  struct Case {
    const char* edge;
    LogicalRect pill;
  };
  // 310 x 124: horizontal 153 x 39, vertical 46 x 123 (round(132 * 310 / 267) and so on).
  const LogicalRect plan{100, 200, 310, 124};
  const Case cases[] = {
      {"top", {100 + (310 - 153) / 2.0, 200, 153, 39}},
      {"floating", {100 + (310 - 153) / 2.0, 200, 153, 39}},
      {"bottom", {100 + (310 - 153) / 2.0, 200 + 124 - 39, 153, 39}},
      {"left", {100, 200 + (124 - 123) / 2.0, 46, 123}},
      {"right", {100 + 310 - 46, 200 + (124 - 123) / 2.0, 46, 123}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(collapsed_pill_rect(DockPlan{c.edge, plan}), c.pill);
  }
  // A short capsule: the pill never exceeds the plan's height.
  EXPECT_EQ(collapsed_pill_rect(DockPlan{"left", {0, 0, 267, 50}}).height, 50);
}

TEST(CapsuleDockGeometry, ClampKeepsTheRectangleInsideTheArea) {
  // (1800, 1000) in a 1280 x 680 area becomes (1280 - 310, 680 - 124) = (970, 556), and a
  // rectangle before an offset area moves to the area's origin (100, 50).
  EXPECT_EQ(clamp_rect_into_area({1800, 1000, 310, 124}, {0, 0, 1280, 680}), (LogicalRect{970, 556, 310, 124}));
  EXPECT_EQ(clamp_rect_into_area({-10, -10, 310, 124}, {100, 50, 1280, 680}), (LogicalRect{100, 50, 310, 124}));
  // A NaN width is replaced by the area's full width.
  EXPECT_EQ(clamp_rect_into_area({0, 0, std::nan(""), 124}, kArea).width, 1920);
}

// Logical primary work area 1280 x 680 (1920 / 1.5 and (1080 - 60) / 1.5), so the default corner
// is (1280 - 310 - 24, 680 - 124 - 24) = (946, 532). A saved position is used only when the whole
// capsule fits inside one monitor's work area.
TEST(CapsuleWindowPlacement, SavedPositionMustFitOneWorkArea) {
  // Primary 1920 x 1080 at 150 % (logical work area 1280 x 680 after a 60-pixel taskbar),
  // a second monitor at 100 % on its right.
  const std::vector<winport::MonitorInfo> monitors = {winport::make_monitor(0, 0, 1920, 1080, 144, true, 60),
                                                      winport::make_monitor(1920, 0, 1280, 1024, 96, false)};
  const shell::Size size{310, 124};
  struct Case {
    const char* name;
    std::optional<model::Position> saved;
    std::optional<shell::LogicalPosition> at;
  };
  const Case cases[] = {
      {"none saved: bottom-right of the primary work area", std::nullopt, shell::LogicalPosition{946, 532}},
      {"inside the primary", model::Position{100, 100}, shell::LogicalPosition{100, 100}},
      {"touching the corner", model::Position{970, 556}, shell::LogicalPosition{970, 556}},
      {"one pixel over every edge", model::Position{971, 557}, shell::LogicalPosition{946, 532}},
      {"on the second monitor", model::Position{2000, 800}, shell::LogicalPosition{2000, 800}},
      {"across both", model::Position{1200, 100}, shell::LogicalPosition{946, 532}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capsule_window_position(monitors, c.saved, size), c.at);
  }
  // Without a primary monitor the shell picks the place.
  EXPECT_EQ(capsule_window_position({winport::make_monitor(0, 0, 800, 600, 96, false)}, std::nullopt, size),
            std::nullopt);
  EXPECT_EQ(capsule_window_config(model::CapsuleSize::large).size, (shell::Size{360, 146}));
  EXPECT_EQ(capsule_window_config(model::CapsuleSize::medium).size, (shell::Size{310, 124}));
}

class CapsuleWindowTest : public testing::AppFixture {
 protected:
  void SetUp() override { start(/*run_setup=*/false); }
  void set_primary(std::uint32_t dpi) {
    winport::WindowOpsSim(world_).set_monitors({winport::make_monitor(0, 0, 1920, 1080, dpi, true)});
  }

  CapsuleAutomation automation;
  CollapseState collapse;
};

// Each DPI case opens a new window after a collapsed state was set, checks its options and
// position, then closes it so the next case creates a fresh one.
TEST_F(CapsuleWindowTest, CreatedWithItsOptionsAtTheBottomRightOfThePrimaryWorkArea) {
  struct Case {
    std::uint32_t dpi;
    shell::PhysicalPosition at;
    shell::Size inner;
  };
  // Work area 1920 x 1040: at 100 % (1920 - 310 - 24, 1040 - 124 - 24); at 150 % the same
  // corner in logical pixels (1280 x 693.3), times 1.5.
  const Case cases[] = {{96, {1586, 892}, {310, 124}}, {144, {1884 - 465, 1040 - 186 - 36}, {465, 186}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    set_primary(c.dpi);
    collapse.set({"left", {}});
    ASSERT_TRUE(open_capsule_window(*app_, model::CapsuleSize::small, std::nullopt, {}, automation, collapse));
    auto w = shell_->window("ai-capsule");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->outer_position, c.at);
    EXPECT_EQ(w->inner_size, c.inner);
    EXPECT_TRUE(w->shown);
    EXPECT_EQ(w->page, "index.html?view=ai-capsule");
    EXPECT_EQ(w->title, "岚宝字幕");
    EXPECT_FALSE(w->decorations);
    EXPECT_TRUE(w->transparent && w->always_on_top && w->skip_taskbar && w->focusable);
    EXPECT_EQ(winport::get_window_ex_style(w->handle, world_),
              winport::kWsExToolWindow | winport::kWsExTopmost | winport::kWsExLayered);
    // Creating the window clears the collapse state set just before the open.
    EXPECT_FALSE(collapse.is_collapsed());  // a new window starts expanded

    // An existing window is kept as it is.
    ASSERT_TRUE(open_capsule_window(*app_, model::CapsuleSize::large, model::Position{10, 10}, {}, automation, collapse));
    EXPECT_EQ(shell_->window("ai-capsule")->handle, w->handle);
    EXPECT_EQ(shell_->window("ai-capsule")->outer_position, c.at);
    ASSERT_TRUE(close_capsule_window(*app_));
    EXPECT_FALSE(shell_->window("ai-capsule"));
    // Closing when no capsule window exists still succeeds.
    ASSERT_TRUE(close_capsule_window(*app_));  // none: nothing to do
  }
}

TEST_F(CapsuleWindowTest, MovesReachTheHandlerAndTheSavedPositionIsUsed) {
  std::vector<shell::PhysicalPosition> moves;
  // At 96 DPI the saved logical (40, 60) is the physical position; a shell move reaches the
  // handler as the physical point.
  ASSERT_TRUE(open_capsule_window(*app_, model::CapsuleSize::small, model::Position{40, 60},
                                  [&](shell::PhysicalPosition p) { moves.push_back(p); }, automation, collapse));
  EXPECT_EQ(shell_->window("ai-capsule")->outer_position, (shell::PhysicalPosition{40, 60}));
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":70,"y":80})"), "{\"ok\":true}");
  EXPECT_EQ(moves, (std::vector<shell::PhysicalPosition>{{70, 80}}));
}

TEST_F(CapsuleWindowTest, CollapseDocksAndExpandReturnsClampedIntoTheWorkArea) {
  // 20 from the right edge and 22 from the bottom: docks right, as a 46 x 123 pill.
  ASSERT_TRUE(open_capsule_window(*app_, model::CapsuleSize::small, model::Position{1590, 894}, {}, automation, collapse));
  // Only the "ai-capsule" label may be collapsed; any other label is refused.
  EXPECT_EQ(set_capsule_collapsed(*app_, "main", true, false, automation, collapse).error(), "仅可调整字幕浮窗");

  auto collapsed = set_capsule_collapsed(*app_, "ai-capsule", true, false, automation, collapse);
  ASSERT_TRUE(collapsed) << collapsed.error();
  EXPECT_EQ(*collapsed, (model::CapsuleCollapseReply{true, "right"}));
  EXPECT_EQ(base::json::encode(*collapsed).value(), R"({"collapsed":true,"edge":"right"})");
  auto pill = shell_->window("ai-capsule");
  EXPECT_EQ(pill->inner_size, (shell::Size{46, 123}));
  EXPECT_EQ(pill->outer_position, (shell::PhysicalPosition{1920 - 46, 895}));  // 894 + (124 - 123) / 2, rounded up

  // Again: the same answer, and the window stays where it is.
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":1800,"y":500})"), "{\"ok\":true}");
  // Collapsing an already collapsed capsule returns the same reply and does not move the pill.
  EXPECT_EQ(set_capsule_collapsed(*app_, "ai-capsule", true, false, automation, collapse).value(),
            (model::CapsuleCollapseReply{true, "right"}));
  EXPECT_EQ(shell_->window("ai-capsule")->outer_position, (shell::PhysicalPosition{1800, 500}));

  // The screen shrinks; expanding brings the full capsule back inside the new work area.
  winport::WindowOpsSim(world_).set_monitors({winport::make_monitor(0, 0, 1280, 720, 96, true)});
  // Expanding restores 310 x 124 and clamps into the new 1280 x 680 work area, giving (970, 556);
  // edge becomes null.
  auto expanded = set_capsule_collapsed(*app_, "ai-capsule", false, false, automation, collapse);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(base::json::encode(*expanded).value(), R"({"collapsed":false,"edge":null})");
  EXPECT_EQ(shell_->window("ai-capsule")->outer_position, (shell::PhysicalPosition{1280 - 310, 680 - 124}));
  EXPECT_EQ(shell_->window("ai-capsule")->inner_size, (shell::Size{310, 124}));
  EXPECT_FALSE(collapse.is_collapsed());

  // Far from every edge with dock only: stays expanded.
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":300,"y":300})"), "{\"ok\":true}");
  // At (300, 300) no edge is within 24, so dock only gives the default reply (not collapsed).
  // Without dock only the capsule collapses as "floating".
  EXPECT_EQ(set_capsule_collapsed(*app_, "ai-capsule", true, true, automation, collapse).value(),
            model::CapsuleCollapseReply{});
  EXPECT_EQ(set_capsule_collapsed(*app_, "ai-capsule", true, false, automation, collapse).value(),
            (model::CapsuleCollapseReply{true, "floating"}));
}

TEST_F(CapsuleWindowTest, CollapseIsFrozenWhileAnAutomationHasTheCapsuleAside) {
  // The automation message is sent to the main window with wParam 3; a result of 1 means the
  // automation has put the capsule aside.
  ASSERT_TRUE(automation.install(*app_));
  ASSERT_TRUE(open_capsule_window(*app_, model::CapsuleSize::small, model::Position{10, 10}, {}, automation, collapse));
  const std::uint32_t message = winport::register_window_message(kAutomationMessageName, world_);
  const auto line = R"({"op":"shell.send_message","label":"main","id":)" + std::to_string(message) +
                    R"(,"wParam":3,"lParam":1073741825})";
  ASSERT_NE(world_.handle_control_line(line).find("\"result\":1"), std::string::npos);
  ASSERT_TRUE(automation.is_displaced());
  const auto aside = shell_->window("ai-capsule")->outer_position;
  // While displaced, a collapse request returns the default reply and changes neither the position
  // nor the collapse state.
  EXPECT_EQ(set_capsule_collapsed(*app_, "ai-capsule", true, false, automation, collapse).value(),
            model::CapsuleCollapseReply{});
  EXPECT_EQ(shell_->window("ai-capsule")->outer_position, aside);
  EXPECT_FALSE(collapse.is_collapsed());
}

TEST_F(CapsuleWindowTest, OpenSettingsBringsTheMainWindowForward) {
  // The settings opener shows and focuses the hidden main window; once main is destroyed it fails
  // with its own error.
  ASSERT_TRUE(shell_->hide("main"));
  ASSERT_TRUE(open_capsule_settings(*app_));
  EXPECT_TRUE(shell_->window("main")->shown);
  EXPECT_TRUE(shell_->window("main")->focused);
  ASSERT_TRUE(shell_->destroy_window("main"));
  EXPECT_EQ(open_capsule_settings(*app_).error(), "主窗口未就绪");
}

// Unset sources report false, and a null scene or bridge status is written as null.
// bridge_connected is true once bridge_status returns a value, which also fills "status", and the
// automation label is fixed while inactive.
TEST(CapsuleStatus, KeysAndTheBridgeReply) {
  CapsuleAutomation automation;
  CapsuleSources sources;
  sources.scene_status = [] { return std::nullopt; };
  EXPECT_EQ(base::json::to_compact(capsule_status(sources, automation)).value(),
            R"({"ai_enabled":false,"ai_installed":false,"automation":{"active":false,"label":"执行任务"},)"
            R"("bridge_connected":false,"scene":null,"status":null})");
  sources.assistant_enabled = [] { return true; };
  sources.assistant_installed = [] { return true; };
  sources.bridge_status = [] {
    base::json::Object o;
    o.set("running", true);
    return std::optional<base::json::Value>(o);
  };
  sources.scene_status = [] { return std::optional<base::json::Value>(base::json::Object{}); };
  EXPECT_EQ(base::json::to_compact(capsule_status(sources, automation)).value(),
            R"({"ai_enabled":true,"ai_installed":true,"automation":{"active":false,"label":"执行任务"},)"
            R"("bridge_connected":true,"scene":{},"status":{"running":true}})");
}

}  // namespace
}  // namespace quelto::app::assistant
