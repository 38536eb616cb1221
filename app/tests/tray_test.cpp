// The tray, the main window's close and show paths, the page-load line and the launcher's
// host callbacks.

#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace quelto::app::testing {
namespace {

using TrayTest = AppFixture;

// start() runs setup, which creates the tray. The menu has exactly the show and quit items, both
// true, and left clicks open no menu, which leaves a left click to the icon handler.
TEST_F(TrayTest, TheTrayIsCreatedAsConfigured) {
  start();
  auto tray = shell_->tray(kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "岚咏 Mivora");
  EXPECT_EQ(tray->menu,
            (std::vector<shell::TrayMenuItem>{{"tray-show", "显示主界面", true}, {"tray-quit", "退出", true}}));
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->has_icon);

  // The fake shell records the new tooltip, so the tray read back afterwards shows the replaced
  // text.
  set_tray_tooltip(*app_, "岚咏 · 按键：默认");
  EXPECT_EQ(shell_->tray(kTrayId)->tooltip, "岚咏 · 按键：默认");
}

// Runs `fn` on the shell's main thread and waits for it, as the shell's own handlers run.
template <class F>
void on_main_thread(shell::Shell& shell, F fn) {
  // The posted lambda captures fn and done by reference, which is why the helper waits for it. If
  // the post fails or nothing happens within kPatience, the assertion fails and returns from the
  // helper instead of blocking the test.
  std::promise<void> done;
  ASSERT_TRUE(shell.post([&] {
    fn();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
}

// Each row chooses the setup flags and the error kind and message that create_tray must return.
struct TrayFailureCase {
  const char* name;
  bool run_setup;  // setup has made the tray already
  bool with_icon;
  TrayError::Kind kind;
  const char* message;
};

// gtest prints a failing parameter with this, so the case's name is shown instead of its raw
// bytes.
void PrintTo(const TrayFailureCase& c, std::ostream* os) { *os << c.name; }

class TrayFailureTest : public AppFixture, public ::testing::WithParamInterface<TrayFailureCase> {};

// create_tray runs on the main thread after setup. no_icon skips setup and has no icon, so it gets
// icon_missing. tray_exists runs setup, which has already added the tray, so the second add_tray
// gets the shell's refusal as not_added.
TEST_P(TrayFailureTest, TheFailureSaysWhatWentWrong) {
  const TrayFailureCase& c = GetParam();
  start(c.run_setup, c.with_icon);
  base::Expected<void, TrayError> created;
  on_main_thread(*shell_, [&] { created = create_tray(*app_); });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, c.kind);
  EXPECT_EQ(created.error().message, c.message);
}

// The name generator gives the instances the suffixes no_icon and tray_exists.
INSTANTIATE_TEST_SUITE_P(
    Failures, TrayFailureTest,
    ::testing::Values(TrayFailureCase{"no_icon", false, false, TrayError::Kind::icon_missing, kMissingTrayIconMessage},
                      TrayFailureCase{"tray_exists", true, true, TrayError::Kind::not_added,
                                      "a tray with the identifier quelto-tray exists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, ClosingTheMainWindowHidesItToTheTray) {
  start();
  // After start the main window is in the foreground, which shows that the close below hides a
  // window that was visible.
  const winport::WindowHandle main = *shell_->native_handle(kMainWindowLabel);
  ASSERT_EQ(world_.foreground(), main);

  // The close request reaches hide_main_window_on_close, which hides the window, logs the line and
  // cancels the close.
  shell_->request_close(kMainWindowLabel);
  ASSERT_TRUE(log().wait_for("window_close"));
  EXPECT_TRUE(log().contains(
      "window_close action=hide_to_tray label=main hide_result=Ok(()) visible_before=true visible_after=false "
      "prevent_close=true"));
  auto window = shell_->window(kMainWindowLabel);
  ASSERT_TRUE(window);  // never destroyed
  EXPECT_FALSE(window->shown);

  // Other windows close normally, without a line.
  ASSERT_TRUE(shell_->create_window(capture_window_config()));
  shell_->request_close(kCaptureWindowLabel);
  // An empty post is used as a barrier: once it has run, the capture window's close has been
  // handled, so the checks below see its result.
  on_main_thread(*shell_, [] {});
  EXPECT_FALSE(shell_->window(kCaptureWindowLabel));
  // Only the main window's close produced a line; the capture window was destroyed without one.
  EXPECT_EQ(log().count("window_close"), 1u);
}

TEST_F(TrayTest, TheCloseLineShowsAFailedHide) {
  // A failed hide shows up as Err with the quoted message, while the window stays visible on both
  // sides.
  EXPECT_EQ(window_close_line(hide_result_text(base::fail(0, "window not found: main")), true, true),
            "window_close action=hide_to_tray label=main hide_result=Err(\"window not found: main\") "
            "visible_before=true visible_after=true prevent_close=true");
}

TEST_F(TrayTest, LeftClickAndShowItemBringTheMainWindowBackRightClickDoesNot) {
  start();
  const winport::WindowHandle editor_before = world_.foreground();
  ASSERT_TRUE(shell_->hide(kMainWindowLabel));
  // Hiding the main window moves the foreground to another window.
  ASSERT_NE(world_.foreground(), editor_before);  // the editor got the focus back

  // A right click opens the tray menu (menu_opened becomes 1) but leaves the window hidden.
  ASSERT_TRUE(shell_->tray_click(shell::MouseButton::right));
  on_main_thread(*shell_, [] {});
  EXPECT_FALSE(shell_->window(kMainWindowLabel)->shown);
  EXPECT_EQ(shell_->tray(kTrayId)->menu_opened, 1u);

  // A left click reaches the icon handler, which shows and focuses the main window without opening
  // the menu.
  ASSERT_TRUE(shell_->tray_click(shell::MouseButton::left));
  on_main_thread(*shell_, [] {});
  EXPECT_TRUE(shell_->window(kMainWindowLabel)->shown);
  EXPECT_TRUE(shell_->window(kMainWindowLabel)->focused);
  EXPECT_EQ(shell_->tray(kTrayId)->menu_opened, 1u);  // a left click opens no menu

  // On an already visible window the item keeps it visible and focused.
  ASSERT_TRUE(shell_->tray_menu(kTrayShowItem));
  on_main_thread(*shell_, [] {});
  EXPECT_TRUE(shell_->window(kMainWindowLabel)->focused);
}

// None of these events shows the window: a left press is not a release, a middle release is the
// wrong button, and "TRAY-SHOW" differs in case from the item id.
TEST_F(TrayTest, OnlyALeftReleaseShowsTheWindow) {
  start();
  ASSERT_TRUE(shell_->hide(kMainWindowLabel));
  on_main_thread(*shell_, [&] {
    handle_tray_icon_event(*app_, {kTrayId, shell::MouseButton::left, shell::MouseButtonState::down});
    handle_tray_icon_event(*app_, {kTrayId, shell::MouseButton::middle, shell::MouseButtonState::up});
    handle_tray_menu_event(*app_, {"TRAY-SHOW"});
  });
  EXPECT_FALSE(shell_->window(kMainWindowLabel)->shown);
}

TEST(PageLoadLineTest, SaysWhetherThePageIsEmbeddedAndInTheMainWindow) {
  // Every case is checked against the same origin. Only a URL that continues after the origin with
  // its end, '/', '?' or '#' counts as embedded.
  const std::string origin = "http://127.0.0.1:17931";
  struct Case {
    shell::PageLoadEvent event;
    const char* line;
  };
  const Case cases[] = {
      {{"main", origin + "/index.html", shell::PageLoadStage::started},
       "webview event=document_load phase=started embedded=true custom_protocol=true main_window=true"},
      {{"main", origin + "/index.html#/settings", shell::PageLoadStage::finished},
       "webview event=document_load phase=finished embedded=true custom_protocol=true main_window=true"},
      {{"ai-capsule", origin, shell::PageLoadStage::finished},
       "webview event=document_load phase=finished embedded=true custom_protocol=true main_window=false"},
      {{"main", "https://vb-audio.com/Cable/", shell::PageLoadStage::started},
       "webview event=document_load phase=started embedded=false custom_protocol=true main_window=true"},
      // Another port of the same host is not the shell.
      {{"main", origin + "0/index.html", shell::PageLoadStage::started},
       "webview event=document_load phase=started embedded=false custom_protocol=true main_window=true"},
  };
  // The URL is streamed into the failure message, so a failing case can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(document_load_line(c.event, origin), c.line) << c.event.url;
}

TEST_F(TrayTest, HostCallbacksReachTheWindowTheAssistantAndTheHome) {
  // The fake home action fails, so the test can check that its error text reaches the caller
  // unchanged.
  fake->home_action_result = base::fail(std::string("家居控制忙"));
  start();
  // Setup has already filled the slots through install_host_callbacks.
  const auto& slots = *env_->host_callbacks;
  ASSERT_TRUE(shell_->hide(kMainWindowLabel));

  // The callback only shows (it asks for no focus; the shell's show brings a window to the
  // front by itself).
  (*slots.show_main_window())();
  EXPECT_TRUE(shell_->window(kMainWindowLabel)->shown);

  (*slots.assistant_work_action())("summarize");
  // The assistant callback hands the action to the relay exactly as it was given.
  EXPECT_EQ(fake->relayed_actions(), std::vector<std::string>{"summarize"});

  auto home = (*slots.home_action())("light.toggle");
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error(), "家居控制忙");
  // The busy flag the integration received is kept, to compare it with the one from the next call.
  auto first_flag = fake->last_busy_flag();
  ASSERT_TRUE(first_flag);
  (void)(*slots.home_action())("light.off");
  EXPECT_EQ(fake->last_busy_flag(), first_flag);  // one busy flag for every action

  // A slot is filled once: a second install is dropped.
  EXPECT_FALSE(
      env_->host_callbacks->install_show_main_window(std::make_shared<const services::ShowMainWindowCallback>([] {})));
}

}  // namespace
}  // namespace quelto::app::testing
