#pragma once
// Browser windows: the window host shows a window as `chromium --app=<url>` in a profile
// folder of its own. The browsers it started are closed when the shell shuts down.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "shell/config.h"
#include "winport/create_process.h"

namespace quelto::shell {

struct BrowserOptions {
  std::string program = "chromium";
  std::filesystem::path profile_dir;  // <local app-data>/Quelto/browser
  bool as_root = false;               // the sandbox cannot run as root
};

// The browser to use, from QUELTO_SHELL_BROWSER ("none": no browser; unset or empty:
// "chromium"; anything else: that program), or nullopt when there is no display
// (neither DISPLAY nor WAYLAND_DISPLAY) or the variable says none.
std::optional<std::string> browser_program_from_environment();

// The command line that opens `url` as an app window sized for `window`; with
// QUELTO_SHELL_TRUSTED_SPKI set (test-hook builds only), Chromium also trusts the server key
// of that SPKI hash.
std::vector<std::string> browser_command_line(const BrowserOptions& options, const std::string& url,
                                              const WindowConfig& window);

// Where `program` runs from: itself when it names a folder, else the first runnable file of
// that name in the folders of `path_variable` (PATH's form); nullopt when there is none.
std::optional<std::filesystem::path> program_on_path(const std::string& program, std::string_view path_variable);

class BrowserProcesses {
 public:
  explicit BrowserProcesses(BrowserOptions options) : options_(std::move(options)) {}
  ~BrowserProcesses();
  BrowserProcesses(const BrowserProcesses&) = delete;
  BrowserProcesses& operator=(const BrowserProcesses&) = delete;

  // Starts the browser on `url` for the window `label` (creating the profile folder, 0700).
  base::Result<pid_t> open(const std::string& label, const std::string& url, const WindowConfig& window);
  // Ends the browsers started for `label`.
  void close(const std::string& label, base::Clock& clock);
  // Ends every browser started (SIGTERM, then SIGKILL after a short grace), and reaps them.
  void close_all(base::Clock& clock);

 private:
  struct Child {
    std::string label;
    winport::KeptProcess process;
  };
  static void terminate(std::vector<Child> children, base::Clock& clock);
  void reap_exited_locked();

  const BrowserOptions options_;
  std::mutex m_;
  std::vector<Child> children_;
};

}  // namespace quelto::shell
