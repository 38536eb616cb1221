#include "winport/sim/sim_world.h"
#include "shell/window_host.h"

#include <gtest/gtest.h>

#include <set>

namespace quelto::shell {
namespace {

WindowConfig config(std::string label, bool visible = true) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = "t-" + c.label;
  c.visible = visible;
  return c;
}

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
  EXPECT_EQ(world.foreground(), main->handle);
  ASSERT_TRUE(world.window(main->handle));
  EXPECT_EQ(world.window(main->handle)->label, "main");

  ASSERT_TRUE(host.hide("main"));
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
  EXPECT_FALSE(host.label_for_token(tokens[0].second.substr(1)));

  const auto handle = host.find("main")->handle;
  ASSERT_TRUE(host.destroy("main"));
  EXPECT_FALSE(host.destroy("main"));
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
  auto target = host.take_open_code(*code);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->label, "capture");
  EXPECT_EQ(target->page, "index.html#/capture");
  EXPECT_EQ(host.label_for_token(target->token), "capture");
  EXPECT_FALSE(host.take_open_code(*code));

  auto orphan = host.new_open_code("capture");
  ASSERT_TRUE(orphan);
  host.destroy("capture");
  EXPECT_FALSE(host.take_open_code(*orphan));
}

}  // namespace
}  // namespace quelto::shell
