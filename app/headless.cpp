/*
 * Prints console lines for runs where no browser shows the windows: the absolute path of the
 * diagnostic log and, in test-hook builds, the Chromium flag for the test server's key. It also
 * installs the shell callback that prints the main window's one-time address each time that window
 * is shown.
 */
#include "app/headless.h"

#include <system_error>

#include "app/tray.h"

namespace quelto::app {

std::string log_path_line(const std::filesystem::path& log) { return "诊断日志：" + log.string(); }

std::string main_window_address_line(std::string_view url) {
  return "打开主界面（一次性地址）：" + std::string(url);
}

#if QUELTO_TEST_HOOKS
std::string trusted_key_line(std::string_view spki) {
  return "云端登录：本次运行的云端服务使用临时证书，请用 Chromium 打开主界面并在启动时加上 "
         "--ignore-certificate-errors-spki-list=" +
         std::string(spki);
}
#endif

void announce_windows_without_browser(const AppHandle& app, shell::ShellOptions& options,
                                      const std::optional<std::filesystem::path>& log) {
  // With a browser configured, or with no output sink, nothing is printed and the callback is left
  // unset.
  if (options.browser || !app.env().output) return;
  std::error_code ec;
  // The error_code overloads keep filesystem errors from throwing. A missing log, or one that is
  // not a regular file, prints no log line.
  if (log && std::filesystem::is_regular_file(*log, ec)) {
    const std::filesystem::path absolute = std::filesystem::absolute(*log, ec);
    // If absolute() fails, the path is printed as it was given.
    app.env().output(log_path_line(ec ? *log : absolute));
  }
#if QUELTO_TEST_HOOKS
  if (app.env().env) {
    if (auto spki = app.env().env("QUELTO_SHELL_TRUSTED_SPKI"); spki && !spki->empty())
      app.env().output(trusted_key_line(*spki));
  }
#endif
  // The callback captures `app` by value, so it stays usable after this function returns. Windows
  // with other labels print nothing.
  options.shown_without_browser = [app](const std::string& label, const std::string& url) {
    if (label == kMainWindowLabel) app.env().output(main_window_address_line(url));
  };
}

}  // namespace quelto::app
