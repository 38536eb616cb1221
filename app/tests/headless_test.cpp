// What the application says on standard output when no browser shows its windows.

#include "app/headless.h"

#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace quelto::app::testing {
namespace {

using HeadlessTest = AppFixture;

// The log file is created first so that its line is printed. Of the three showings, only the two
// for "main" are printed, in order, and the "capture" showing adds nothing.
TEST_F(HeadlessTest, WithoutABrowserTheLogAndEachShowingOfTheMainWindowArePrinted) {
  const auto log = dir_ / "quelto-diagnostic.log";
  quelto::testing::write_file(log, "");
  AppHandle app(make_env());
  shell::ShellOptions options;
  // With no browser set, this installs the shown_without_browser callback, which the assertion
  // below requires.
  announce_windows_without_browser(app, options, log);
  ASSERT_TRUE(options.shown_without_browser);
  options.shown_without_browser("main", "http://127.0.0.1:1/open/a");
  options.shown_without_browser("capture", "http://127.0.0.1:1/open/b");
  options.shown_without_browser("main", "http://127.0.0.1:1/open/c");
  EXPECT_EQ(out().lines(), (std::vector<std::string>{"诊断日志：" + log.string(),
                                                     "打开主界面（一次性地址）：http://127.0.0.1:1/open/a",
                                                     "打开主界面（一次性地址）：http://127.0.0.1:1/open/c"}));
}

// The key the window host would have given its Chromium, for the user's own browser; only
// when one is set, and never with a display (that Chromium trusts it already).
TEST_F(HeadlessTest, ATrustedServerKeyIsPrintedAsTheChromiumFlag) {
  // Set before make_env so that the environment built next carries the key.
  vars_["QUELTO_SHELL_TRUSTED_SPKI"] = "c2hhMjU2LWtleQ==";
  {
    AppHandle app(make_env());
    shell::ShellOptions options;
    announce_windows_without_browser(app, options, std::nullopt);
    EXPECT_EQ(out().lines(), (std::vector<std::string>{
                                 "云端登录：本次运行的云端服务使用临时证书，请用 Chromium 打开主界面并在启动时加上 "
                                 "--ignore-certificate-errors-spki-list=c2hhMjU2LWtleQ=="}));
  }
  {
    AppHandle app(make_env());
    shell::ShellOptions options;
    options.browser = "chromium";
    announce_windows_without_browser(app, options, std::nullopt);
    // out() keeps the lines printed by earlier blocks, so a count still at 1 means that with a
    // browser set the key was not printed again.
    EXPECT_EQ(out().lines().size(), 1u);
  }
  // An empty value counts as no key: the count stays at 1.
  vars_["QUELTO_SHELL_TRUSTED_SPKI"] = "";
  AppHandle app(make_env());
  shell::ShellOptions options;
  announce_windows_without_browser(app, options, std::nullopt);
  EXPECT_EQ(out().lines().size(), 1u);
}

TEST_F(HeadlessTest, ALogThatIsNotThereIsNotNamed) {
  AppHandle app(make_env());
  shell::ShellOptions options;
  // The missing log file is not named, yet the callback is still installed because no browser is
  // set.
  announce_windows_without_browser(app, options, dir_ / "missing.log");
  announce_windows_without_browser(app, options, std::nullopt);
  EXPECT_TRUE(out().lines().empty());
  EXPECT_TRUE(options.shown_without_browser);
}

TEST_F(HeadlessTest, WithABrowserNothingIsPrinted) {
  const auto log = dir_ / "quelto-diagnostic.log";
  quelto::testing::write_file(log, "");
  AppHandle app(make_env());
  shell::ShellOptions options;
  options.browser = "chromium";
  announce_windows_without_browser(app, options, log);
  // With a browser set, no callback is installed and even an existing log file is not named.
  EXPECT_FALSE(options.shown_without_browser);
  EXPECT_TRUE(out().lines().empty());
}

}  // namespace
}  // namespace quelto::app::testing
