#include "shell/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "base/paths.h"
#include "winport/linux/child_signals.h"

extern char** environ;

namespace quelto::shell {
namespace {

constexpr auto kGrace = std::chrono::seconds(3);
constexpr auto kPoll = std::chrono::milliseconds(50);

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::optional<std::string> browser_program_from_environment() {
  const char* choice = std::getenv("QUELTO_SHELL_BROWSER");
  const std::string program = (choice && *choice) ? choice : "chromium";
  if (program == "none") return std::nullopt;
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return std::nullopt;
  return program;
}

std::vector<std::string> browser_command_line(const BrowserOptions& options, const std::string& url,
                                              const WindowConfig& window) {
  std::vector<std::string> args{options.program};
  args.push_back("--user-data-dir=" + options.profile_dir.string());
  args.push_back("--app=" + url);
  args.push_back("--window-size=" + std::to_string(window.size.width) + "," + std::to_string(window.size.height));
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  args.push_back("--disable-background-networking");
  args.push_back("--disable-sync");
  args.push_back("--disable-component-update");
  if (options.as_root) args.push_back("--no-sandbox");
  // Local runs (scripts/launch) trust exactly the fake cloud's server key this way.
  if (const char* spki = std::getenv("QUELTO_SHELL_TRUSTED_SPKI"); spki != nullptr && *spki != '\0') {
    args.push_back(std::string("--ignore-certificate-errors-spki-list=") + spki);
  }
  return args;
}

BrowserProcesses::~BrowserProcesses() {
  std::vector<Child> children;
  {
    std::lock_guard lock(m_);
    children.swap(children_);
  }
  terminate(std::move(children), base::default_clock());
}

base::Result<pid_t> BrowserProcesses::open(const std::string& label, const std::string& url,
                                           const WindowConfig& window) {
  if (auto made = base::create_private_directories(options_.profile_dir); !made) return base::fail(made.error());
  const std::vector<std::string> args = browser_command_line(options_, url, window);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The browser's own output would drown the program's; it goes nowhere.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The application holds its session-end signals back; the browser gets the defaults.
  const winport::ChildSignalDefaults signal_defaults;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, signal_defaults.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail(base::os_error_from_errno(rc));

  std::lock_guard lock(m_);
  reap_exited_locked();
  children_.push_back(Child{label, pid});
  return pid;
}

void BrowserProcesses::reap_exited_locked() {
  std::erase_if(children_, [](const Child& c) {
    int status = 0;
    return ::waitpid(c.pid, &status, WNOHANG) == c.pid;
  });
}

void BrowserProcesses::close(const std::string& label, base::Clock& clock) {
  std::vector<Child> mine;
  {
    std::lock_guard lock(m_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->label == label) {
        mine.push_back(*it);
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }
  terminate(std::move(mine), clock);
}

void BrowserProcesses::close_all(base::Clock& clock) {
  std::vector<Child> children;
  {
    std::lock_guard lock(m_);
    children.swap(children_);
  }
  terminate(std::move(children), clock);
}

void BrowserProcesses::terminate(std::vector<Child> children, base::Clock& clock) {
  if (children.empty()) return;
  for (const auto& c : children) ::kill(c.pid, SIGTERM);
  const auto deadline = clock.now() + kGrace;
  for (;;) {
    std::erase_if(children, [](const Child& c) {
      int status = 0;
      const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      return r == c.pid || (r < 0 && errno == ECHILD);
    });
    if (children.empty() || clock.now() >= deadline) break;
    clock.sleep_for(kPoll);
  }
  for (const auto& c : children) {
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
}

}  // namespace quelto::shell
