// The tray and the main window: closing hides to the tray, the tray brings the window back.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr std::string_view kHideLine =
    "window_close action=hide_to_tray label=main hide_result=Ok(()) visible_before=true visible_after=false "
    "prevent_close=true";

class TrayAndWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  }
  void TearDown() override { EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text(); }

  // The main window's entry of shell.windows; null when it is not listed.
  Json main_window() {
    Json answer = app.control(Json{{"op", "shell.windows"}});
    for (const auto& w : answer.value("windows", Json::array())) {
      if (w.value("label", "") == "main") return w;
    }
    return Json();
  }

  Json ok(const Json& request) {
    Json answer = app.control(request);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer;
  }

  std::size_t hide_lines() {
    const auto m = app.messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), std::string(kHideLine)));
  }

  Session session;
  Process app{session};
};

TEST_F(TrayAndWindow, TrayShowsTooltipAndItsTwoItems) {
  Json tray = ok(Json{{"op", "shell.tray"}});
  EXPECT_EQ(tray.value("id", ""), "quelto-tray");
  EXPECT_EQ(tray.value("tooltip", ""), "岚咏 Mivora");
  EXPECT_EQ(tray.value("hasIcon", false), true);
  EXPECT_EQ(tray.value("menuOnLeftClick", true), false);
  const Json expected = Json::array({
      {{"id", "tray-show"}, {"text", "显示主界面"}, {"enabled", true}},
      {{"id", "tray-quit"}, {"text", "退出"}, {"enabled", true}},
  });
  EXPECT_EQ(tray["menu"], expected) << tray.dump();
}

TEST_F(TrayAndWindow, ClosingMainHidesItAndALeftClickBringsItBack) {
  ASSERT_EQ(main_window().value("shown", false), true);

  ok(Json{{"op", "shell.close"}, {"label", "main"}});
  ASSERT_TRUE(app.wait_for_message(kHideLine));
  Json hidden = main_window();
  ASSERT_FALSE(hidden.is_null()) << "the close destroyed the window";
  EXPECT_EQ(hidden.value("shown", true), false);
  EXPECT_TRUE(app.running());

  // A right click opens the menu and leaves the window hidden.
  Json right = ok(Json{{"op", "shell.tray_click"}, {"button", "right"}});
  EXPECT_EQ(right.value("menuOpened", false), true);
  EXPECT_EQ(main_window().value("shown", true), false);

  // A left click does not open the menu; it shows and focuses the window.
  Json left = ok(Json{{"op", "shell.tray_click"}, {"button", "left"}});
  EXPECT_EQ(left.value("menuOpened", true), false);
  Json shown = main_window();
  EXPECT_EQ(shown.value("shown", false), true);
  EXPECT_EQ(shown.value("focused", false), true);

  // Closing again hides again, with its own line (the close is answered once handled).
  ok(Json{{"op", "shell.close"}, {"label", "main"}});
  EXPECT_EQ(hide_lines(), 2u);
  EXPECT_EQ(main_window().value("shown", true), false);
}

TEST_F(TrayAndWindow, ShowItemBringsBackAHiddenWindowAndKeepsAShownOneShown) {
  ok(Json{{"op", "shell.close"}, {"label", "main"}});
  ASSERT_TRUE(app.wait_for_message(kHideLine));

  ok(Json{{"op", "shell.menu"}, {"id", "tray-show"}});
  Json shown = main_window();
  EXPECT_EQ(shown.value("shown", false), true);
  EXPECT_EQ(shown.value("focused", false), true);

  ok(Json{{"op", "shell.menu"}, {"id", "tray-show"}});
  shown = main_window();
  EXPECT_EQ(shown.value("shown", false), true);
  EXPECT_EQ(shown.value("focused", false), true);
  EXPECT_EQ(hide_lines(), 1u);
}

// Without a browser, standard output tells a newcomer where the log is and, each time the
// main window is shown, the one-time address that opens it.
TEST_F(TrayAndWindow, WithoutABrowserTheLogAndTheMainWindowsAddressArePrinted) {
  constexpr std::string_view kAddress = "打开主界面（一次性地址）：";
  auto addresses = [&] {
    std::vector<std::string> found;
    for (const auto& line : app.stdout_lines()) {
      if (line.starts_with(kAddress)) found.push_back(line.substr(kAddress.size()));
    }
    return found;
  };
  const auto lines = app.stdout_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "诊断日志：" + session.log_path().string());
  ASSERT_EQ(addresses().size(), 1u);

  // The address opens the main window in a browser once.
  const auto e = app.endpoint();
  ASSERT_TRUE(e);
  const std::string first = addresses().front();
  ASSERT_TRUE(first.starts_with(e->origin + "/open/")) << first;
  const HttpReply page = app.get(first.substr(e->origin.size()), {});
  EXPECT_NE(page.body.find(e->tokens.at("main")), std::string::npos) << page.status;

  // The tray's "显示主界面" gives a fresh one.
  ok(Json{{"op", "shell.menu"}, {"id", "tray-show"}});
  ASSERT_TRUE(quelto::testing::eventually([&] { return addresses().size() == 2; }));
  EXPECT_NE(addresses()[1], first);
}

}  // namespace
}  // namespace quelto::blackbox
