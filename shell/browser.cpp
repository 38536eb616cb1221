/*
 * Starts browser windows as detached child processes and ends them again. open finds the program
 * on PATH, creates the profile folder, launches the browser with null standard streams and records
 * the child under its window label. close, close_all and the destructor each move their children
 * out of the list under the mutex and terminate them outside it, so the lock is never held during
 * the waits. terminate sends SIGTERM and polls for up to three seconds, then sends SIGKILL and
 * polls for up to two more.
 */
#include "shell/browser.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "winport/create_process.h"

namespace quelto::shell {
namespace {

constexpr auto kGrace = std::chrono::seconds(3);
// A killed process ends at once unless the kernel holds it (a hung file system); the close
// gives up on it after this rather than hang the exit.
constexpr auto kKilledBound = std::chrono::seconds(2);
// During the grace period the children are polled every 50 ms; after SIGKILL they are expected to
// end quickly, so they are checked every millisecond.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kKilledPoll = std::chrono::milliseconds(1);

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

// "none" returns nullopt before the display is checked. Any other program also gets nullopt when
// neither display variable is non-empty. An empty QUELTO_SHELL_BROWSER counts as unset.
std::optional<std::string> browser_program_from_environment() {
  const char* choice = std::getenv("QUELTO_SHELL_BROWSER");
  const std::string program = (choice && *choice) ? choice : "chromium";
  if (program == "none") return std::nullopt;
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return std::nullopt;
  return program;
}

std::vector<std::string> browser_command_line(const BrowserOptions& options, const std::string& url,
                                              const WindowConfig& window) {
  // The first element is the program name as given; open looks it up on PATH and removes it before
  // launch.
  std::vector<std::string> args{options.program};
  args.push_back("--user-data-dir=" + options.profile_dir.string());
  args.push_back("--app=" + url);
  // For example, an 1200 by 800 window gives --window-size=1200,800.
  args.push_back("--window-size=" + std::to_string(window.size.width) + "," + std::to_string(window.size.height));
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  args.push_back("--disable-background-networking");
  args.push_back("--disable-sync");
  args.push_back("--disable-component-update");
  if (options.as_root) args.push_back("--no-sandbox");
#if QUELTO_TEST_HOOKS
  // Local runs (scripts/launch) trust exactly the fake cloud's server key this way; a build
  // without the test hooks never tells its browser to trust another key.
  if (const char* spki = std::getenv("QUELTO_SHELL_TRUSTED_SPKI"); spki != nullptr && *spki != '\0') {
    args.push_back(std::string("--ignore-certificate-errors-spki-list=") + spki);
  }
#endif
  return args;
}

BrowserProcesses::~BrowserProcesses() {
  std::vector<Child> children;
  {
    std::lock_guard lock(m_);
    children.swap(children_);
  }
  // This uses the default clock, so destruction can block for about five seconds while browsers
  // that do not quit are terminated.
  terminate(std::move(children), base::default_clock());
}

std::optional<std::filesystem::path> program_on_path(const std::string& program, std::string_view path_variable) {
  if (program.empty()) return std::nullopt;
  const auto runnable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name that contains a slash is used as given, relative or absolute, with no PATH search;
  // unlike PATH hits, it is not made absolute.
  if (program.find('/') != std::string::npos) {
    if (runnable(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  // An empty entry is the current folder, as the shell reads PATH.
  std::size_t at = 0;
  // "a::b" is tried as "a", then "." and then "b"; the loop ends after the entry that has no colon
  // following it.
  for (;;) {
    const std::size_t end = path_variable.find(':', at);
    const std::string_view dir = path_variable.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / program;
    if (runnable(candidate)) return std::filesystem::absolute(candidate);
    if (end == std::string_view::npos) return std::nullopt;
    at = end + 1;
  }
}

base::Result<pid_t> BrowserProcesses::open(const std::string& label, const std::string& url,
                                           const WindowConfig& window) {
  if (auto made = base::create_private_directories(options_.profile_dir); !made) return base::fail(made.error());
  std::vector<std::string> args = browser_command_line(options_, url, window);
  const char* path_variable = std::getenv("PATH");
  // When PATH is not set, /usr/bin:/bin is searched.
  const auto program = program_on_path(args.front(), path_variable != nullptr ? path_variable : "/usr/bin:/bin");
  if (!program) return base::fail(base::kErrorFileNotFound, "no runnable program " + args.front());
  // The program goes into the request's application field, so only the remaining arguments are
  // passed as arguments.
  args.erase(args.begin());
  // The browser's own output would drown the program's; it goes nowhere.
  auto started = winport::create_kept_process(winport::DetachedProcessRequest{.application = program->string(),
                                                                              .arguments = std::move(args),
                                                                              .working_directory = {},
                                                                              .creation_flags = winport::kCreateNoWindow,
                                                                              .null_standard_streams = true,
                                                                              .environment = {}});
  if (!started) {
    return base::fail(started.error(), "could not start " + program->string() + " (os error " +
                                           std::to_string(started.error()) + ")");
  }
  const auto pid = static_cast<pid_t>(started->pid());
  std::lock_guard lock(m_);
  reap_exited_locked();
  children_.push_back(Child{label, std::move(*started)});
  return pid;
}

void BrowserProcesses::reap_exited_locked() {
  // A child is dropped when has_exited reports that it ended or gives no answer, so only children
  // known to be running remain. Each open prunes the list this way.
  std::erase_if(children_, [](Child& c) {
    const auto ended = c.process.has_exited();
    return !ended || *ended;
  });
}

void BrowserProcesses::close(const std::string& label, base::Clock& clock) {
  std::vector<Child> mine;
  {
    std::lock_guard lock(m_);
    // Every child with this label is taken, because several browsers may have been started for one
    // label.
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->label == label) {
        mine.push_back(std::move(*it));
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
  // A child whose exit state cannot be read counts as ended, and it is neither signalled nor
  // waited on.
  const auto ended = [](Child& c) {
    const auto exited = c.process.has_exited();
    return !exited || *exited;
  };
  std::erase_if(children, ended);
  if (children.empty()) return;
  // All children are signalled first and then waited on together, so the three-second grace covers
  // them all rather than each one.
  for (const auto& c : children) ::kill(static_cast<pid_t>(c.process.pid()), SIGTERM);
  const auto deadline = clock.now() + kGrace;
  for (;;) {
    std::erase_if(children, ended);
    if (children.empty() || clock.now() >= deadline) break;
    clock.sleep_for(kPoll);
  }
  // Still running after the grace: killed, and reaped through its handle. One that has not
  // ended by the bound is logged and let go; dropping its handle leaves it to be reaped
  // whenever it ends.
  for (const auto& c : children) ::kill(static_cast<pid_t>(c.process.pid()), SIGKILL);
  // This returns as soon as every child is gone; only children still present at the bound reach
  // the log.
  const auto killed_deadline = clock.now() + kKilledBound;
  for (;;) {
    std::erase_if(children, ended);
    if (children.empty()) return;
    if (clock.now() >= killed_deadline) break;
    clock.sleep_for(kKilledPoll);
  }
  for (const auto& c : children) {
    base::diag_log_line("shell event=browser_kill_timeout label=" + c.label + " pid=" + std::to_string(c.process.pid()) +
                        " waited_ms=" + std::to_string(base::whole_ms(kKilledBound)));
  }
}

}  // namespace quelto::shell
