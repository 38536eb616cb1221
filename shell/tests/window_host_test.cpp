/*
 * Drives WindowHost against a simulated window world to pin down its behaviour: which window holds
 * the foreground after create, show, hide and set_focus, how labels, tokens and one-time open
 * codes bind to windows, how creation options turn into extended styles, and how logical sizes and
 * positions become physical pixels on the primary monitor. Each test reads back through both the
 * host and the simulated world. The fixture builds a fresh world and host for each test, and the
 * placement test builds its own pair for each DPI case.
 */
#include "winport/sim/sim_world.h"
#include "shell/window_host.h"
#include "winport/sim/window_ops_sim.h"
#include "winport/window_show.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace quelto::shell {
namespace {

// Builds a config that is visible by default and whose title derives from the label, e.g. "main"
// gives "t-main"; every other field keeps its default.
WindowConfig config(std::string label, bool visible = true) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = "t-" + c.label;
  c.visible = visible;
  return c;
}

// Members are built in declaration order, so the host wraps an already built world, and editor
// records the scenario's foreground before any window exists.
class WindowHostTest : public ::testing::Test {
 protected:
  winport::SimWorld world{winport::default_scenario()};
  WindowHost host{world};
  winport::WindowHandle editor = world.foreground();  // the scenario's application
};

TEST_F(WindowHostTest, VisibleWindowTakesTheForegroundAndHidingGivesItBack) {
  auto main = host.create(config("main"));
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->shown);
  EXPECT_TRUE(main->focused);
  // A visible, focusable window created with default focus takes the world's foreground, and the
  // host's state agrees with it.
  EXPECT_EQ(world.foreground(), main->handle);
  ASSERT_TRUE(world.window(main->handle));
  EXPECT_EQ(world.window(main->handle)->label, "main");

  ASSERT_TRUE(host.hide("main"));
  // Hiding the front window hands the foreground back to the window that held it before create.
  EXPECT_EQ(world.foreground(), editor);
  EXPECT_FALSE(*host.is_visible("main"));
  EXPECT_FALSE(*host.is_focused("main"));

  // Showing again from the editor, then hiding, returns to the editor once more.
  ASSERT_TRUE(host.show("main"));
  EXPECT_TRUE(*host.is_focused("main"));
  ASSERT_TRUE(host.show("main"));  // already in front: the editor stays the one to return to
  ASSERT_TRUE(host.hide("main"));
  EXPECT_EQ(world.foreground(), editor);
}

TEST_F(WindowHostTest, HiddenWindowStaysOutOfTheForeground) {
  auto capture = host.create(config("capture", false));
  ASSERT_TRUE(capture);
  EXPECT_FALSE(capture->shown);
  EXPECT_EQ(world.foreground(), editor);
  ASSERT_TRUE(host.set_focus("capture"));  // a hidden window cannot take the focus
  EXPECT_EQ(world.foreground(), editor);
  // Hiding a window that is not in front changes no focus.
  ASSERT_TRUE(host.hide("capture"));
  EXPECT_EQ(world.foreground(), editor);
}

TEST_F(WindowHostTest, UnknownLabelsAndDuplicatesFail) {
  ASSERT_TRUE(host.create(config("main")));
  // A second create with a used label fails, as does one with an empty label, and every
  // label-based call fails for an unknown label.
  EXPECT_FALSE(host.create(config("main")));
  EXPECT_FALSE(host.create(config("")));
  EXPECT_FALSE(host.show("nope"));
  EXPECT_FALSE(host.hide("nope"));
  EXPECT_FALSE(host.set_focus("nope"));
  EXPECT_FALSE(host.is_visible("nope"));
  EXPECT_FALSE(host.native_handle("nope"));
  EXPECT_EQ(host.native_handle("main").value(), host.find("main")->handle);
}

TEST_F(WindowHostTest, TokensAreDistinctBoundToLabelsAndDieWithTheWindow) {
  ASSERT_TRUE(host.create(config("main")));
  ASSERT_TRUE(host.create(config("ai-capsule")));
  const auto tokens = host.tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].first, "main");
  EXPECT_EQ(tokens[1].first, "ai-capsule");
  EXPECT_NE(tokens[0].second, tokens[1].second);
  for (const auto& [label, token] : tokens) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(host.label_for_token(token), label);
  }
  EXPECT_FALSE(host.label_for_token(""));
  // A token one character short fails the length check before any byte is compared, as does the
  // empty string.
  EXPECT_FALSE(host.label_for_token(tokens[0].second.substr(1)));

  const auto handle = host.find("main")->handle;
  ASSERT_TRUE(host.destroy("main"));
  EXPECT_FALSE(host.destroy("main"));
  // Destroying the window removes its token and its simulated window, and a second destroy fails.
  EXPECT_FALSE(host.label_for_token(tokens[0].second));
  EXPECT_FALSE(world.window(handle).has_value());
}

TEST_F(WindowHostTest, OpenCodesWorkOnce) {
  WindowConfig capture = config("capture");
  capture.page = "index.html#/capture";
  ASSERT_TRUE(host.create(capture));
  auto code = host.new_open_code("capture");
  ASSERT_TRUE(code);
  EXPECT_FALSE(host.new_open_code("nope"));
  // Taking a code yields the window's label, its page and its own token, and removes the code.
  auto target = host.take_open_code(*code);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->label, "capture");
  EXPECT_EQ(target->page, "index.html#/capture");
  EXPECT_EQ(host.label_for_token(target->token), "capture");
  EXPECT_FALSE(host.take_open_code(*code));

  auto orphan = host.new_open_code("capture");
  ASSERT_TRUE(orphan);
  // Destroying the window drops the codes that still point at it, so taking this code afterwards
  // finds nothing.
  host.destroy("capture");
  EXPECT_FALSE(host.take_open_code(*orphan));
}


// The creation options reach the world's window: styles, visibility and the focus.
TEST_F(WindowHostTest, CreationOptionsBecomeTheWindowsStylesAndState) {
  struct Case {
    const char* name;
    void (*set)(WindowConfig&);
    std::uint32_t style;
    bool shown;
    bool takes_foreground;
  };
  const Case cases[] = {
      {"defaults", [](WindowConfig&) {}, winport::kWsExAppWindow, true, true},
      {"no taskbar button", [](WindowConfig& c) { c.skip_taskbar = true; }, winport::kWsExToolWindow, true, true},
      {"always on top", [](WindowConfig& c) { c.always_on_top = true; }, winport::kWsExAppWindow | winport::kWsExTopmost,
       true, true},
      {"transparent", [](WindowConfig& c) { c.transparent = true; }, winport::kWsExAppWindow | winport::kWsExLayered,
       true, true},
      {"not focused", [](WindowConfig& c) { c.focused = false; }, winport::kWsExAppWindow, true, false},
      {"not focusable", [](WindowConfig& c) { c.focusable = false; }, winport::kWsExAppWindow | winport::kWsExNoActivate,
       true, false},
      {"hidden", [](WindowConfig& c) { c.visible = false; }, winport::kWsExAppWindow, false, false},
  };
  int n = 0;
  // Each case gets a fresh label (w0, w1 and so on) because a repeated label would fail to create;
  // the windows of earlier cases stay alive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowConfig cfg = config("w" + std::to_string(n++));
    c.set(cfg);
    const winport::WindowHandle before = world.foreground();
    auto created = host.create(cfg);
    ASSERT_TRUE(created);
    // The expected style is the taskbar flag chosen by skip_taskbar, with the topmost, layered and
    // no-activate flags OR'd in for each option that asks for them.
    EXPECT_EQ(winport::get_window_ex_style(created->handle, world), c.style);
    EXPECT_EQ(winport::is_window_visible(created->handle, world), c.shown);
    EXPECT_EQ(created->shown, c.shown);
    // Only a visible, focusable window with focus requested takes the foreground; otherwise the
    // foreground stays where the previous case left it.
    EXPECT_EQ(world.foreground(), c.takes_foreground ? created->handle : before);
  }
}

// Sizes are logical, scaled by the primary monitor; a frame adds its borders and title bar
// outside the inner size; a position is logical too; centring uses the work area.
TEST_F(WindowHostTest, PlacementFollowsThePrimaryMonitorsScale) {
  struct Case {
    std::uint32_t dpi;
    double scale;
  };
  // Each DPI gives a scale of dpi / 96: 96 gives 1.0, 144 gives 1.5 and 192 gives 2.0.
  for (const Case c : {Case{96, 1.0}, Case{144, 1.5}, Case{192, 2.0}}) {
    SCOPED_TRACE(c.dpi);
    winport::SimWorld w{winport::default_scenario()};
    WindowHost h{w};
    // A secondary monitor to the left, so the primary one is not simply the first.
    winport::WindowOpsSim(w).set_monitors({winport::make_monitor(-1280, 0, 1280, 1024, 96, false),
                                           winport::make_monitor(0, 0, 2880, 1620, c.dpi, true, 60)});
    WindowConfig bare = config("ai-capsule");
    bare.size = {310, 124};
    bare.decorations = false;
    bare.position = LogicalPosition{100, 50};
    auto capsule = h.create(bare);
    ASSERT_TRUE(capsule);
    // Placement uses the primary monitor, so at 144 DPI the undecorated 310 by 124 capsule becomes
    // 465 by 186 at (150, 75), with no frame added.
    EXPECT_EQ(capsule->scale_factor, c.scale);
    EXPECT_EQ(capsule->inner_size, (Size{static_cast<std::uint32_t>(310 * c.scale), static_cast<std::uint32_t>(124 * c.scale)}));
    EXPECT_EQ(capsule->outer_position, (PhysicalPosition{static_cast<std::int32_t>(100 * c.scale), static_cast<std::int32_t>(50 * c.scale)}));
    auto monitor = h.current_monitor("ai-capsule");
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_TRUE((*monitor)->primary);
    EXPECT_EQ((*monitor)->work, (winport::Rect{0, 0, 2880, 1560}));

    WindowConfig framed = config("main");
    framed.size = {400, 300};
    framed.centered = true;
    auto main = h.create(framed);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->inner_size, (Size{static_cast<std::uint32_t>(400 * c.scale), static_cast<std::uint32_t>(300 * c.scale)}));
    auto rect = winport::get_window_rect(main->handle, w);
    ASSERT_TRUE(rect);
    const auto border = static_cast<std::int64_t>(std::lround(8 * c.scale));
    const auto title = static_cast<std::int64_t>(std::lround(31 * c.scale));
    // At scale 1.5 the border is 12 and the title bar round(46.5) = 47, so the outer rectangle is
    // 600 + 2 * 12 = 624 wide and 450 + 47 + 12 = 509 tall.
    EXPECT_EQ(rect->width(), 400 * c.scale + 2 * border);
    EXPECT_EQ(rect->height(), 300 * c.scale + title + border);
    // Centring on the 2880 by 1560 work area at scale 1.5 gives left (2880 - 624) / 2 = 1128 and
    // top (1560 - 509) / 2 = 525.
    EXPECT_EQ(rect->left, (2880 - rect->width()) / 2);
    EXPECT_EQ(rect->top, (1560 - rect->height()) / 2);

    // Moving and sizing in logical pixels; the move handler sees the physical position.
    std::vector<PhysicalPosition> moved;
    ASSERT_TRUE(h.on_moved("ai-capsule", [&](PhysicalPosition p) { moved.push_back(p); }));
    ASSERT_TRUE(h.set_position("ai-capsule", LogicalPosition{20, 40}));
    ASSERT_TRUE(h.set_size("ai-capsule", 132, 34));
    // Only the move reaches the handler, because resizing keeps the position and calls no move
    // handler; at scale 1.5 the move reports (30, 60).
    EXPECT_EQ(moved, std::vector<PhysicalPosition>{(PhysicalPosition{static_cast<std::int32_t>(20 * c.scale), static_cast<std::int32_t>(40 * c.scale)})});
    // At scale 1.5 the new inner size is 198 by 51; the undecorated window has no frame to
    // subtract.
    EXPECT_EQ(h.inner_size("ai-capsule").value(), (Size{static_cast<std::uint32_t>(std::lround(132 * c.scale)), static_cast<std::uint32_t>(34 * c.scale)}));
    // On the left monitor the window takes that monitor's scale.
    ASSERT_TRUE(h.set_outer_position("ai-capsule", PhysicalPosition{-1000, 100}));
    // The test expects the window at x = -1000 to take the left monitor's 96 DPI, so its scale
    // becomes 1.0.
    EXPECT_EQ(h.scale_factor("ai-capsule").value(), 1.0);
  }
  // These calls use the fixture's host, which holds no windows in this test, so each label lookup
  // fails.
  EXPECT_FALSE(host.outer_position("nope"));
  EXPECT_FALSE(host.set_position("nope", {}));
  EXPECT_FALSE(host.on_moved("nope", {}));
}

}  // namespace
}  // namespace quelto::shell
