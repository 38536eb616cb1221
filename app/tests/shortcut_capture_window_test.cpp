// Shortcut capture over the application: the two commands reach the key input's capture
// switch, and a page load or a close of the main window (only of the main window) switches
// capture off.

#include "app/shortcut_capture_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/shortcut_capture_commands.h"
#include "app/tests/app_fixture.h"

namespace quelto::app::testing {
namespace {

// The fixture's one helper keeps only the capture-switch calls from the fake's call list, in
// order. Each test can then compare on/off switches without the other recorded calls getting in
// the way.
class ShortcutCaptureWindowTest : public AppFixture {
 protected:
  std::vector<std::string> switches() const {
    std::vector<std::string> out;
    for (const std::string& name : fake->call_names()) {
      if (name.starts_with("set_shortcut_capture_active")) out.push_back(name);
    }
    return out;
  }
};

// The three calls are a refused start, a start and a stop, and the expected list has three
// entries. So the refused start is recorded as a true switch too, just as the accepted start is.
TEST_F(ShortcutCaptureWindowTest, TheCommandsSwitchTheHooksCapture) {
  AppHandle app(make_env());
  commands::CommandRegistry registry;
  commands::register_shortcut_capture_commands(registry, app);
  const auto* start = registry.find("start_shortcut_capture");
  const auto* stop = registry.find("stop_shortcut_capture");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(stop, nullptr);

  // Both commands take an empty argument object. While the fake reports the hook not ready, start
  // answers with the gate's refusal text.
  auto refused = start->body(base::json::Object{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "键盘保护钩子尚未就绪，请稍后重试");
  fake->capture_hook_ready = true;
  for (const auto* command : {start, stop}) {
    // After the hook is ready, each command answers with the JSON text null.
    auto reply = command->body(base::json::Object{});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "null");
  }
  EXPECT_EQ(switches(), (std::vector<std::string>{"set_shortcut_capture_active(true)",
                                                  "set_shortcut_capture_active(true)",
                                                  "set_shortcut_capture_active(false)"}));
  // The stop command also writes a completed lifecycle line naming its action and phase.
  EXPECT_TRUE(log().contains("shortcut_capture action=stop phase=completed terminal_result=passed"));
}

TEST_F(ShortcutCaptureWindowTest, OnlyTheMainWindowsPageLoadOrCloseEndsCapture) {
  AppHandle app(make_env());
  using shell::PageLoadStage;
  using shell::WindowEventKind;
  // These three events are a load starting in another window, a load of the main window that has
  // only finished, and a close request from another window. None of them touches the switch.
  end_shortcut_capture_on_page_load(app, shell::PageLoadEvent{"ai-capsule", "http://x/", PageLoadStage::started});
  end_shortcut_capture_on_page_load(app, shell::PageLoadEvent{"main", "http://x/", PageLoadStage::finished});
  end_shortcut_capture_on_window_event(app, shell::WindowEvent(WindowEventKind::close_requested, "capture"));
  EXPECT_TRUE(switches().empty());

  fake->capture_hook_ready = true;
  // Capture starts through the profiles layer on the app's control. A load that starts in the main
  // window then turns it off and logs that the pending key releases were paired.
  ASSERT_TRUE(profiles::start_shortcut_capture(shortcut_capture_control(app)));
  end_shortcut_capture_on_page_load(app, shell::PageLoadEvent{"main", "http://x/", PageLoadStage::started});
  EXPECT_FALSE(profiles::shortcut_capture_on());
  EXPECT_TRUE(log().contains("pending_key_ups=paired source=main_window_reload"));

  ASSERT_TRUE(profiles::start_shortcut_capture(shortcut_capture_control(app)));
  end_shortcut_capture_on_window_event(app, shell::WindowEvent(WindowEventKind::close_requested, "main"));
  EXPECT_FALSE(profiles::shortcut_capture_on());
  EXPECT_TRUE(log().contains("pending_key_ups=paired source=main_window_close"));
  // A destroyed event of the already-closed main window switches off once more, which gives the
  // fifth, trailing false in the list below.
  end_shortcut_capture_on_window_event(app, shell::WindowEvent(WindowEventKind::destroyed, "main"));
  EXPECT_EQ(switches(), (std::vector<std::string>{
                            "set_shortcut_capture_active(true)", "set_shortcut_capture_active(false)",
                            "set_shortcut_capture_active(true)", "set_shortcut_capture_active(false)",
                            "set_shortcut_capture_active(false)"}));
}

}  // namespace
}  // namespace quelto::app::testing
