// The capture window: created on first use, shown in front, and the focus handed back to
// the window the user was in.

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "app/commands/capture_commands.h"
#include "app/commands/command_call.h"
#include "app/services/injection_service.h"
#include "app/services/not_available.h"
#include "app/tests/app_fixture.h"
#include "quelto-windows/input/ime.h"
#include "quelto-windows/keys/button_bindings.h"
#include "winport/sim/app_shell_sim.h"
#include "winport/window_show.h"

namespace quelto::app::testing {
namespace {

using CaptureWindowTest = AppFixture;

TEST_F(CaptureWindowTest, ShowingFromAnEditorAndHidingReturnsTheFocusToIt) {
  start();
  const winport::WindowHandle editor = world_.set_foreground_app({"C:\\Windows\\notepad.exe", "notes", "Notepad"});

  ASSERT_TRUE(show_capture_window(*app_));
  auto window = shell_->window(kCaptureWindowLabel);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->page, "index.html#/capture");
  EXPECT_EQ(window->title, "对岚宝说话");
  EXPECT_EQ(window->size, (shell::Size{560, 96}));
  EXPECT_TRUE(window->shown);
  EXPECT_TRUE(window->focused);
  const auto& cells = *env_->capture_cells;
  EXPECT_EQ(cells.capture_window(), window->handle);
  EXPECT_EQ(world_.foreground(), window->handle);
  EXPECT_EQ(cells.previous_foreground(), editor);
  EXPECT_EQ(fake->ime_capture_windows(), std::vector<winport::WindowHandle>{window->handle});

  // A second show creates nothing and keeps the editor as the window to return to.
  ASSERT_TRUE(show_capture_window(*app_));
  EXPECT_EQ(shell_->windows().size(), 2u);
  EXPECT_EQ(cells.previous_foreground(), editor);
  EXPECT_EQ(fake->ime_capture_windows().size(), 1u);

  // What the hide command does: hide through the shell, then restore.
  ASSERT_TRUE(shell_->hide(kCaptureWindowLabel));
  restore_previous_foreground(*app_, cells.previous_foreground());
  EXPECT_EQ(world_.foreground(), editor);
}

// A double press: two first calls overlap. Each round starts both at once with no capture
// window; both succeed and show the one window, created once.
TEST_F(CaptureWindowTest, TwoOverlappingFirstCallsShowTheSameWindow) {
  start();
  const winport::WindowHandle editor = world_.set_foreground_app({"C:\\Windows\\notepad.exe", "notes", "Notepad"});
  CaptureWindowCells& cells = *env_->capture_cells;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::latch go(2);
    MessageResult<void> results[2];
    {
      std::vector<std::jthread> calls;
      for (auto& result : results) {
        calls.emplace_back([&] {
          go.arrive_and_wait();
          result = show_capture_window(*app_);
        });
      }
    }
    for (const auto& result : results) EXPECT_TRUE(result) << (result ? "" : result.error());
    auto window = shell_->window(kCaptureWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->shown);
    EXPECT_EQ(shell_->windows().size(), 2u);
    EXPECT_EQ(cells.capture_window(), window->handle);
    EXPECT_EQ(world_.foreground(), window->handle);
    EXPECT_EQ(cells.previous_foreground(), editor);

    // The next round starts from no capture window again, in front of the editor.
    ASSERT_TRUE(shell_->destroy_window(kCaptureWindowLabel));
    cells.set_capture_window(0);
    ASSERT_TRUE(world_.set_foreground(editor));
  }
}

TEST_F(CaptureWindowTest, RestoringToNoneOrToTheCaptureWindowChangesNoFocus) {
  start();
  ASSERT_TRUE(show_capture_window(*app_));
  const winport::WindowHandle capture = env_->capture_cells->capture_window();
  const winport::WindowHandle other = world_.set_foreground_app({"C:\\x.exe", "x", "X"});

  restore_previous_foreground(*app_, 0);
  EXPECT_EQ(world_.foreground(), other);
  restore_previous_foreground(*app_, capture);
  EXPECT_EQ(world_.foreground(), other);
}

// The window to return to was minimised meanwhile and another application holds the
// foreground under the foreground lock: it is restored, and the switch goes through with the
// input attached for its duration.
TEST_F(CaptureWindowTest, HidingRestoresAMinimisedWindowThroughTheForegroundLock) {
  start();
  const winport::WindowHandle editor = world_.set_foreground_app({"C:\\Windows\\notepad.exe", "notes", "Notepad"});
  ASSERT_TRUE(show_capture_window(*app_));
  (void)winport::show_window(editor, winport::kSwMinimize, world_);
  winport::WindowInfo other_app;
  other_app.title = "other";
  other_app.class_name = "Other";
  other_app.exe = "C:\\other.exe";
  other_app.external = true;
  const winport::WindowHandle other = winport::AppShellSim(world_).add_window(other_app);
  ASSERT_TRUE(world_.set_foreground(other));

  commands::CommandRegistry registry;
  commands::register_capture_commands(registry, *app_);
  const commands::CommandEntry* hide = registry.find("hide_capture_window");
  ASSERT_NE(hide, nullptr);
  const base::json::Value args = base::json::Object{};
  const commands::CommandCall call("hide_capture_window", "capture", args, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::get<commands::CallBody>(hide->body)(call).value(), "null");
  EXPECT_EQ(world_.foreground(), editor);
  EXPECT_FALSE(winport::is_iconic(editor, world_));
  const auto log = winport::AppShellSim(world_).attach_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].starts_with("attach ") && log.back().starts_with("detach "));

  // Without a capture window there is nothing to hide, and the previous window still comes back.
  ASSERT_TRUE(shell_->destroy_window(kCaptureWindowLabel));
  ASSERT_TRUE(world_.set_foreground(other));
  EXPECT_EQ(std::get<commands::CallBody>(hide->body)(call).value(), "null");
  EXPECT_EQ(world_.foreground(), editor);
}

TEST(InjectionServiceTest, TheCaptureWindowReachesInputMethodActivation) {
  auto service = services::make_injection_service();
  ASSERT_TRUE(service->set_ime_capture_window(0x1234));
  EXPECT_EQ(windows::ime_capture_window(), 0x1234u);
  ASSERT_TRUE(service->set_ime_capture_window(0));
}

TEST(InjectionServiceTest, Q5BindingsGoToTheBindingsTable) {
  windows::reset_button_bindings_for_tests();
  auto service = services::make_injection_service();
  auto q5 = std::make_shared<services::Q5KeyBindings>();
  q5->mappings.actions[quelto::model::RemoteButton::ok].single = quelto::model::ShortcutAction{quelto::model::KeyChord{{quelto::model::KeyCode::enter}}};
  ASSERT_TRUE(service->apply_button_bindings(q5));
  EXPECT_EQ(windows::snapshot_button_bindings(), q5->mappings);
  auto bad = std::make_shared<services::Q5KeyBindings>();
  bad->mappings.actions[quelto::model::RemoteButton::ok].single = quelto::model::ScrollAction{quelto::model::ScrollDirection::up, 0};
  EXPECT_EQ(service->apply_button_bindings(bad).error(),
            "SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100");
  EXPECT_EQ(windows::snapshot_button_bindings(), q5->mappings);
  EXPECT_FALSE(service->apply_button_bindings(nullptr));
  windows::reset_button_bindings_for_tests();
}

}  // namespace
}  // namespace quelto::app::testing
