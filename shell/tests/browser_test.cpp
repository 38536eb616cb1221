#include "shell/browser.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "shell/shell.h"
#include "test-support/eventually.h"
#include "test-support/scoped_env.h"
#include "test-support/scratch_dir.h"

namespace quelto::shell {
namespace {

using quelto::testing::ScopedEnv;

TEST(BrowserTest, CommandLineKeepsTheBrowserQuietAndSandboxedUnlessRoot) {
  ScopedEnv env;
  // With the trusted key variable unset, no certificate argument is added, so the list can be
  // compared exactly.
  env.set("QUELTO_SHELL_TRUSTED_SPKI", nullptr);
  WindowConfig w;
  w.size = {1029, 732};
  BrowserOptions o{"chromium", "/home/u/.local/share/Quelto/browser", false};
  // The order is the program, the profile folder, the --app open URL, and the window size taken
  // from the config's width and height, followed by the flags that quiet the browser.
  const std::vector<std::string> expected = {
      "chromium",
      "--user-data-dir=/home/u/.local/share/Quelto/browser",
      "--app=http://127.0.0.1:5/open/abc",
      "--window-size=1029,732",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-component-update",
  };
  EXPECT_EQ(browser_command_line(o, "http://127.0.0.1:5/open/abc", w), expected);
  // Running as root only appends --no-sandbox at the end.
  o.as_root = true;
  auto as_root = expected;
  as_root.push_back("--no-sandbox");
  EXPECT_EQ(browser_command_line(o, "http://127.0.0.1:5/open/abc", w), as_root);
}

TEST(BrowserTest, TrustsOnlyTheNamedServerKey) {
  ScopedEnv env;
  // An empty value counts as unset: no certificate argument appears.
  env.set("QUELTO_SHELL_TRUSTED_SPKI", "");
  BrowserOptions o{"chromium", "/p", false};
  const auto plain = browser_command_line(o, "http://127.0.0.1:5/", WindowConfig{});
  for (const auto& arg : plain) EXPECT_EQ(arg.find("--ignore-certificate-errors"), std::string::npos) << arg;
  // A non-empty key adds exactly one argument, at the end.
  env.set("QUELTO_SHELL_TRUSTED_SPKI", "abc=");
  const auto trusted = browser_command_line(o, "http://127.0.0.1:5/", WindowConfig{});
  EXPECT_EQ(trusted.back(), "--ignore-certificate-errors-spki-list=abc=");
  EXPECT_EQ(trusted.size(), plain.size() + 1);
}

TEST(BrowserTest, ProgramComesFromTheEnvironmentWhenThereIsADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* choice;
    std::optional<std::string> program;
  };
  // With either display variable set, an unset or empty choice gives "chromium", "none" gives no
  // browser, and any other choice is taken as the program. With no display, or both variables
  // empty, there is never a browser, even when a choice is set.
  const Case cases[] = {
      {":0", nullptr, nullptr, "chromium"},
      {nullptr, "wayland-0", "", "chromium"},
      {":0", nullptr, "none", std::nullopt},
      {":0", nullptr, "/opt/chrome/chrome", "/opt/chrome/chrome"},
      {nullptr, nullptr, nullptr, std::nullopt},
      {"", "", "chromium", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    env.set("QUELTO_SHELL_BROWSER", c.choice);
    EXPECT_EQ(browser_program_from_environment(), c.program)
        << (c.display ? c.display : "-") << " " << (c.choice ? c.choice : "-");
  }
}

// QUELTO_SHELL_PORT: a port, or 0 for a free one; anything else leaves the user's own port.
TEST(ShellOptionsTest, PortSettingIsAPortOrZero) {
  // The per-user port is 17931 + uid % 2000; for uid 1000 that is 18931. Only plain decimal digits
  // from 0 to 65535 are accepted. Overflow, a sign, spaces or trailing letters fall back to the
  // per-user port.
  const std::uint16_t own = per_user_port(::getuid());
  const struct {
    const char* text;
    std::uint16_t port;
  } cases[] = {
      {nullptr, own}, {"", own},      {"0", 0},      {"8080", 8080}, {"65535", 65535},
      {"65536", own}, {"80x", own},   {" 80", own},  {"+80", own},   {"-1", own},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("QUELTO_SHELL_PORT", c.text);
    EXPECT_EQ(ShellOptions::from_environment().port, c.port) << (c.text ? c.text : "(unset)");
  }
}

// A browser stand-in in `dir`: records its command line in `dir/args`, then waits to be ended;
// with `ignore_term` it lets SIGTERM pass.
std::filesystem::path write_fake_browser(const std::filesystem::path& dir, bool ignore_term) {
  const std::filesystem::path program = dir / "fake-browser";
  // PATH is fixed inside the script so dirname and mv are found even when the test narrows PATH to
  // the scratch folder. The arguments are written to args.part and then renamed to args, so a poll
  // for args never reads a half-written file. With ignore_term, the shell ignores SIGTERM and
  // keeps looping.
  std::ofstream(program) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                         << (ignore_term ? "trap '' TERM\n" : "")
                         << "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.part\"\n"
                         << "mv \"$(dirname \"$0\")/args.part\" \"$(dirname \"$0\")/args\"\n"
                         << (ignore_term ? "while :; do sleep 0.05; done\n" : "exec sleep 60\n");
  // owner_all gives the execute right that program_on_path requires.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// Signal 0 only tests whether the process exists. A zombie still passes, so a false result after a
// close means the process was also reaped.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BrowserTest, ProgramIsFoundOnThePathAsTheShellFindsIt) {
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  write_fake_browser(dir.path() / "b", false);
  // This file has no execute right, so the lookup skips folder a and finds the program in folder
  // b.
  std::ofstream(dir.path() / "a" / "fake-browser") << "not runnable";  // no execute right
  const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
  struct Case {
    std::string program;
    std::string path_variable;
    std::optional<std::filesystem::path> found;
  };
  // The cases cover four rules. A bare name is looked up in PATH order, and only a runnable file
  // counts. A name with a slash is used as it stands, even with an empty PATH. A folder is never
  // found. An empty name is never found.
  const Case cases[] = {
      {"fake-browser", path, dir.path() / "b" / "fake-browser"},
      {"fake-browser", (dir.path() / "a").string(), std::nullopt},
      {"other", path, std::nullopt},
      {(dir.path() / "b" / "fake-browser").string(), "", dir.path() / "b" / "fake-browser"},
      {(dir.path() / "a" / "fake-browser").string(), path, std::nullopt},
      {(dir.path() / "b").string(), path, std::nullopt},  // a folder is no program
      {"", path, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(program_on_path(c.program, c.path_variable), c.found) << c.program;
}

TEST(BrowserTest, OpenStartsTheBrowserWithItsCommandLineAndCloseEndsIt) {
  testing::ScratchDir dir;
  write_fake_browser(dir.path(), false);
  ScopedEnv env;
  env.set("PATH", dir.path().c_str());
  env.set("QUELTO_SHELL_TRUSTED_SPKI", nullptr);
  BrowserProcesses browsers(BrowserOptions{"fake-browser", dir.path() / "profile", false});
  const WindowConfig window{};
  const auto pid = browsers.open("main", "http://127.0.0.1:1/open/abc", window);
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir.path() / "args"); }));
  std::vector<std::string> expected = browser_command_line(BrowserOptions{"fake-browser", dir.path() / "profile", false},
                                                           "http://127.0.0.1:1/open/abc", window);
  // $@ does not include the program name, so the first element is dropped before comparing.
  expected.erase(expected.begin());
  std::string lines;
  for (const std::string& a : expected) lines += a + "\n";
  EXPECT_EQ(read_text(dir.path() / "args"), lines);
  // The profile folder is created for its owner only.
  EXPECT_EQ(std::filesystem::status(dir.path() / "profile").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Another window's close leaves it alone; its own close ends it.
  browsers.close("other", base::default_clock());
  EXPECT_TRUE(running(*pid));
  browsers.close("main", base::default_clock());
  EXPECT_FALSE(running(*pid));
}

TEST(BrowserTest, ABrowserThatStaysAfterTheTermIsKilledOnceTheGraceHasPassed) {
  testing::ScratchDir dir;
  write_fake_browser(dir.path(), true);
  ScopedEnv env;
  env.set("PATH", dir.path().c_str());
  BrowserProcesses browsers(BrowserOptions{"fake-browser", dir.path() / "profile", false});
  const auto pid = browsers.open("main", "http://127.0.0.1:1/open/abc", WindowConfig{});
  ASSERT_TRUE(pid) << pid.error().message;
  // Its trap is set once it has written its command line.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir.path() / "args"); }));
  // Time moves only on advance(), so the grace period is measured exactly, independent of wall
  // time.
  base::ManualClock clock;
  std::atomic<bool> closed{false};
  // close_all blocks on the clock, so it runs on its own thread while this thread drives time.
  auto closing = base::spawn_named("browser-close", [&] {
    browsers.close_all(clock);
    closed = true;
  });
  ASSERT_TRUE(closing);
  // Waits until close_all, having sent SIGTERM, is waiting on the clock.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // 2950 ms is just short of the grace period, so the process must still be running; the next 50
  // ms reaches 3000 ms and triggers the kill.
  clock.advance(std::chrono::milliseconds(2950));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_TRUE(running(*pid));
  clock.advance(std::chrono::milliseconds(50));
  // Killed now; its end is waited for on the same clock, in short steps well within the
  // bound (a killed process ends at once).
  const auto killed_at = clock.now();
  // Each time close_all waits again, the clock moves 1 ms, for up to one second of clock time,
  // until close_all returns.
  while (!closed && clock.now() - killed_at < std::chrono::seconds(1)) {
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::milliseconds(1));
  }
  closing->join();
  EXPECT_TRUE(closed);
  // Reaped, not left a zombie (a zombie still answers signal 0).
  EXPECT_FALSE(running(*pid));
}

TEST(BrowserTest, AProgramThatIsNotThereStartsNothing) {
  testing::ScratchDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().c_str());
  BrowserProcesses browsers(BrowserOptions{"fake-browser", dir.path() / "profile", false});
  const auto pid = browsers.open("main", "http://127.0.0.1:1/open/abc", WindowConfig{});
  // A missing program fails with kErrorFileNotFound and a message that names it, and nothing is
  // started.
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().code, base::kErrorFileNotFound);
  EXPECT_EQ(pid.error().message, "no runnable program fake-browser");
}

}  // namespace
}  // namespace quelto::shell
