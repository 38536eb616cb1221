#pragma once
// Without a browser to show windows (no display, or QUELTO_SHELL_BROWSER=none), a newcomer
// would see nothing at all: the application says on standard output where its diagnostic log
// is and, each time the main window is shown (at start, from the tray's "显示主界面"), the
// one-time address that opens it in a browser. When the window host would have told its
// Chromium to trust a test server's key (QUELTO_SHELL_TRUSTED_SPKI, the fake cloud of
// scripts/run; read by test-hook builds only), the user's own browser needs the same flag:
// that line is printed too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "shell/shell.h"

namespace quelto::app {

// "诊断日志：<path>"
std::string log_path_line(const std::filesystem::path& log);
// "打开主界面（一次性地址）：<url>"
std::string main_window_address_line(std::string_view url);
#if QUELTO_TEST_HOOKS
// "云端登录：… --ignore-certificate-errors-spki-list=<spki>"
std::string trusted_key_line(std::string_view spki);
#endif

// When `options` start no browser: writes the line of `log` (when the file is there) and of the
// trusted key (when one is set), and has the shell hand each showing of the main window to the
// application's standard output.
void announce_windows_without_browser(const AppHandle& app, shell::ShellOptions& options,
                                      const std::optional<std::filesystem::path>& log);

}  // namespace quelto::app
