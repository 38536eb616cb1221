/*
 * Tests the WeType check and install flow against a simulated PowerShell host, registry and
 * scripted tools, with time driven by a manual clock. The fixture builds a ProgramEnv that points
 * at its own simulated host and world, and resolves LOCALAPPDATA to a test folder. Each test
 * scripts an answer for a role ("wetypeCheck", "wingetSource" or "wingetInstall") through
 * SimTools, calls is_wetype_installed or install_wetype_package, and then inspects the runs the
 * host recorded. Tests that need a timeout run the call on a JoiningThread and advance the clock
 * only while that thread sleeps on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "quelto-windows/dictation/wetype_setup.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/powershell.h"
#include "winport/registry.h"
#include "winport/sim/powershell_sim.h"
#include "winport/sim/registry_sim.h"
#include "winport/sim/sim_tools.h"

namespace quelto::windows {
namespace {

using ::testing::ElementsAre;
using winport::ToolAnswer;

// Uninstall key path placed under each root (HKCU, HKLM) where product registrations are written.
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Builds a REG_SZ value from UTF-8 text: converted to UTF-16, given a terminating NUL and stored
// little-endian, low byte first; for example "A" becomes the bytes 0x41 0x00 0x00 0x00.
winport::RegistryValue sz(std::string_view text) {
  winport::RegistryValue v;
  v.type = winport::RegistryType::sz;
  std::u16string units = base::utf8_to_utf16(text);
  units.push_back(u'\0');
  for (char16_t u : units) {
    v.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

// Folds a value or an error into one string, so a table case can expect either outcome in a single
// field.
std::string shown(const base::Expected<bool, std::string>& r) {
  if (!r) return "error: " + r.error();
  return *r ? "true" : "false";
}

// Only the exit code and standard output are set; every other part of the answer keeps its
// default.
ToolAnswer answer(std::uint32_t code, std::string out = {}) {
  ToolAnswer a;
  a.output.exit_code = code;
  a.output.standard_output = std::move(out);
  return a;
}

class WetypeSetupTest : public ::testing::Test {
 protected:
  // The registry is backed by registry.json in the test folder. The initializer uses w_.dir, and
  // tools_ takes host_ and registry_, so the field declaration order below must stay w_, host_,
  // registry_, tools_.
  WetypeSetupTest() : registry_(w_.dir / "registry.json"), tools_(host_, registry_) {}

  // The env lookup answers only LOCALAPPDATA, with the test's local folder, and returns nullopt
  // for every other name; winget.exe is then expected under local\Microsoft\WindowsApps, as
  // winget() builds it.
  ProgramEnv env() {
    ProgramEnv e;
    e.host = &host_;
    e.world = w_.world.get();
    const std::string local = (w_.dir / "local").string();
    // Captures the path by value so the lookup stays valid after env() returns.
    e.env = [local](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LOCALAPPDATA") return local;
      return std::nullopt;
    };
    return e;
  }
  // Registers a product by writing its DisplayName under root\Uninstall\product; the write must
  // return 0.
  void register_product(std::string_view root, std::string_view product, std::string_view display) {
    ASSERT_EQ(winport::RegistrySim(registry_).write(std::string(root) + "\\" + kUninstall + "\\" + std::string(product),
                                                    "DisplayName", sz(display)),
              0u);
  }
  // Returns a snapshot of the runs recorded on host_, so call it again after later runs.
  std::vector<winport::PowerShellRun> runs() { return winport::PowerShellSim(host_).runs(); }
  std::string winget() { return (w_.dir / "local" / "Microsoft" / "WindowsApps" / "winget.exe").string(); }

  quelto::testing::ManualWorld w_;
  winport::PowerShellHost host_;
  winport::Registry registry_;
  winport::SimTools tools_;
};

// With nothing registered the query answers false after exactly one PowerShell run, launched with
// a fixed path and arguments, no window, and every handle closed afterwards.
TEST_F(WetypeSetupTest, TheQueryRunsPowerShellFromTheSystemFolderWithTheFixedScript) {
  EXPECT_EQ(is_wetype_installed(env()).value(), false);
  ASSERT_EQ(runs().size(), 1u);
  const auto run = runs().front();
  EXPECT_EQ(run.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_THAT(run.arguments, ElementsAre("-NoProfile", "-NonInteractive", "-Command", std::string(kWetypeCheckScript)));
  EXPECT_TRUE(run.no_window);
  EXPECT_EQ(run.open_handles, 0u);
}

TEST_F(WetypeSetupTest, ARegistrationWhoseNameMentionsWetypeInAnyRootCounts) {
  struct Case {
    const char* root;
    const char* name;
    bool installed;
  };
  // Matching shown here is case-insensitive and works on substrings: any DisplayName containing
  // WeType or the Chinese name counts.
  const Case cases[] = {
      {"HKCU", "WeType", true},                                  // the current user only
      {"HKLM", "微信输入法 1.2", true},                           // the Chinese name inside a longer one
      {"HKLM", "tencent wetype input", true},                     // lower case
      {"HKLM", "Notepad++", false},
  };
  for (const Case& c : cases) {
    // Each case gets its own host and a registry file named after the display name, so one case's
    // registration cannot satisfy another.
    winport::PowerShellHost host;
    winport::Registry registry(w_.dir / (std::string("r-") + c.name + ".json"));
    winport::SimTools tools(host, registry);
    ASSERT_EQ(winport::RegistrySim(registry).write(std::string(c.root) + "\\" + kUninstall + "\\P", "DisplayName",
                                                   sz(c.name)),
              0u);
    ProgramEnv e = env();
    // Only the host is swapped; the world still comes from the fixture.
    e.host = &host;
    EXPECT_EQ(is_wetype_installed(e).value(), c.installed) << c.name;
  }
  // The 32-bit machine registrations are looked at too.
  ASSERT_EQ(winport::RegistrySim(registry_).write(
                "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", "DisplayName",
                sz("WeType")),
            0u);
  // The 32-bit registration was written into the fixture's registry, which no earlier query used.
  EXPECT_EQ(is_wetype_installed(env()).value(), true);
}

// The script's output must be exactly "installed" or "missing" once surrounding whitespace is
// trimmed. Extra words, empty output or a different case are ambiguous, and a failure to start,
// run or read outranks good output.
TEST_F(WetypeSetupTest, QueryOutcomes) {
  struct Case {
    ToolAnswer scripted;
    std::string expected;
  };
  const auto error = [](std::string_view text) { return "error: " + std::string(text); };
  ToolAnswer unable = answer(0);
  unable.start_failure = base::Error{2, "The system cannot find the file specified. (os error 2)"};
  // These three answers carry valid output but fail in the exit-code query, the read or the pipe,
  // so the result shows failure wins.
  ToolAnswer query_fails = answer(0, "installed");
  query_fails.script.exit_code_error = 6;
  ToolAnswer read_fails = answer(0, "installed");
  read_fails.script.read_error = 109;
  ToolAnswer no_pipe = answer(0, "installed");
  no_pipe.script.no_output_pipe = true;
  const Case cases[] = {
      {answer(0, "installed\r\n"), "true"},
      {answer(0, "  missing\n"), "false"},
      {answer(0, "installed yes"), error(kCheckAmbiguous)},
      {answer(0, ""), error(kCheckAmbiguous)},
      {answer(0, "Installed"), error(kCheckAmbiguous)},
      {answer(1, "installed"), error(kCheckScriptFailed)},
      {unable, error(kCheckCannotStart)},
      {query_fails, error(kCheckFailed)},
      {read_fails, error(kCheckFailed)},
      {no_pipe, error(kCheckFailed)},
  };
  for (const Case& c : cases) {
    // Scripting a role again replaces its earlier answer, so each case overrides the one before.
    tools_.script("wetypeCheck", c.scripted);
    EXPECT_EQ(shown(is_wetype_installed(env())), c.expected) << c.scripted.output.standard_output;
  }
}

TEST_F(WetypeSetupTest, AQueryStillRunningAfterFifteenSecondsIsEnded) {
  // 14950 ms finishes just under the 15 s limit; the hanging run must be cut off at it.
  for (const auto& [run_ms, timed_out] : {std::pair{14950, false}, std::pair{0, true}}) {
    ToolAnswer a = answer(0, "missing");
    a.script.run_time = std::chrono::milliseconds(run_ms);
    a.script.hang = timed_out;
    tools_.script("wetypeCheck", a);
    const auto start = w_.clock.now();
    std::promise<base::Expected<bool, std::string>> p;
    auto result = p.get_future();
    // The query runs on its own thread because it blocks on the manual clock; the second callable
    // advances that clock by a minute.
    quelto::testing::JoiningThread t([&] { p.set_value(is_wetype_installed(env())); },
                                     [this] { w_.clock.advance(std::chrono::minutes(1)); });
    // Bounds the test in real time, so a query that never reaches the clock fails the test instead
    // of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
    while (!t.done() && std::chrono::steady_clock::now() < give_up) {
      // Advances 50 ms only while the query thread sleeps on the clock; 299 steps give 14950 ms
      // and 300 give exactly 15 s, so neither run overshoots.
      if (w_.clock.wait_for_sleeper(t.get_id(), std::chrono::milliseconds(200))) {
        w_.clock.advance(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(t.join());
    if (timed_out) {
      EXPECT_EQ(result.get().error(), kCheckTimedOut);
      // Exactly 15 s elapsed: the run was ended at the limit, not later.
      EXPECT_EQ(w_.clock.now() - start, std::chrono::seconds(15));
      EXPECT_TRUE(runs().back().terminated);
    } else {
      EXPECT_EQ(result.get().value(), false);
      EXPECT_FALSE(runs().back().terminated);
    }
    EXPECT_EQ(runs().back().open_handles, 0u);
  }
}

// A WeType registration makes installation return success after only the first query.
TEST_F(WetypeSetupTest, AnInstalledWetypeNeedsNoWinget) {
  register_product("HKCU", "WeType", "WeType");
  ASSERT_TRUE(install_wetype_package(env()));
  EXPECT_EQ(runs().size(), 1u);
}

// Runs in order: the first query, the source export, the install, and a second query; with the
// default answers the install leaves a registration, so the last check passes.
TEST_F(WetypeSetupTest, InstallationChecksTheSourceThenInstallsFromItAndChecksAgain) {
  ASSERT_TRUE(install_wetype_package(env()));
  const auto all = runs();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].program, winget());
  EXPECT_THAT(all[1].arguments, ElementsAre("source", "export", "winget"));
  EXPECT_EQ(all[2].program, winget());
  EXPECT_THAT(all[2].arguments,
              ElementsAre("install", "--id", "Tencent.WeType", "--exact", "--source", "winget", "--interactive",
                          "--accept-source-agreements", "--accept-package-agreements", "--disable-interactivity"));
  EXPECT_TRUE(all[2].no_window);
  EXPECT_EQ(is_wetype_installed(env()).value(), true);
}

// The number of runs shows which step stopped: 1 is the query alone, 2 adds the source export, 3
// the install, 4 the check after it.
TEST_F(WetypeSetupTest, InstallationFailures) {
  struct Case {
    const char* role;
    ToolAnswer scripted;
    std::string_view text;
    std::size_t runs;  // starts including the first query
  };
  ToolAnswer unable = answer(0);
  unable.start_failure = base::Error{2, "The system cannot find the file specified. (os error 2)"};
  // The source must be JSON whose Arg exactly equals the official URL: trailing text is
  // unreadable, while a trailing slash, null or an array is not official.
  const Case cases[] = {
      {"wingetSource", unable, kWingetMissing, 2},
      {"wingetSource", answer(0, "not json"), kWingetSourceUnreadable, 2},
      {"wingetSource", answer(0, R"({"Arg":"https://cdn.winget.microsoft.com/cache"} x)"), kWingetSourceUnreadable, 2},
      {"wingetSource", answer(0, R"({"Arg":"https://example.com/cache"})"), kWingetSourceNotOfficial, 2},
      {"wingetSource", answer(0, R"({"Arg":"https://cdn.winget.microsoft.com/cache/"})"), kWingetSourceNotOfficial, 2},
      {"wingetSource", answer(0, R"({"Arg":null})"), kWingetSourceNotOfficial, 2},
      {"wingetSource", answer(0, R"([])"), kWingetSourceNotOfficial, 2},
      {"wingetInstall", unable, kWetypeInstallerCannotStart, 3},
      {"wingetInstall", answer(1), kWetypeInstallIncomplete, 3},
      // Ended with 0 but registered nothing (yet).
      {"wingetInstall", answer(0), kWetypeNotDetected, 4},
      {"wetypeCheck", answer(1), kCheckScriptFailed, 1},
  };
  for (const Case& c : cases) {
    // Clears the recorded runs so each case counts only its own.
    winport::PowerShellSim(host_).clear_runs();
    tools_.script(c.role, c.scripted);
    EXPECT_EQ(install_wetype_package(env()).error(), c.text) << c.role;
    EXPECT_EQ(runs().size(), c.runs) << c.text;
    // Restores the default answer for the role so later cases see a working step.
    tools_.script(c.role, std::nullopt);
  }
  // The source export's exit code is not looked at.
  tools_.script("wingetSource", answer(5, R"({"Arg":"https://cdn.winget.microsoft.com/cache"})"));
  EXPECT_TRUE(install_wetype_package(env()));
}

// A winget run that does not end by itself fails its step with the run's own text, never
// passes it: cut off at the step's limit (the clock driven to it), or ended by a signal.
TEST_F(WetypeSetupTest, AWingetRunThatDoesNotEndByItselfFailsItsStep) {
  struct Case {
    const char* role;
    bool hang;  // else ended by signal 9 as soon as it runs
    base::Clock::Duration limit;
    std::string text;
    std::size_t runs;  // starts including the first query
  };
  // The expected text is the step's prefix followed by the run's own ending text, which names the
  // limit (120 s for the source, 1800 s for the install) or signal 9.
  const Case cases[] = {
      {"wingetSource", true, kWingetSourceLimit, std::string(kWingetSourceNotEnded) + "WinGet 运行超时（120 秒）", 2},
      {"wingetSource", false, {}, std::string(kWingetSourceNotEnded) + "WinGet 被外部结束（信号 9）", 2},
      {"wingetInstall", true, kWetypeInstallLimit, std::string(kWetypeInstallerNotEnded) + "WinGet 运行超时（1800 秒）",
       3},
      {"wingetInstall", false, {}, std::string(kWetypeInstallerNotEnded) + "WinGet 被外部结束（信号 9）", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    winport::PowerShellSim(host_).clear_runs();
    // Exit code 0 and the official source: only how the run ended can fail it.
    ToolAnswer a = answer(0, R"({"Arg":"https://cdn.winget.microsoft.com/cache"})");
    a.script.hang = c.hang;
    // Without a hang the run is ended by signal 9 instead of exiting normally.
    if (!c.hang) a.script.signal = 9;
    tools_.script(c.role, a);
    std::promise<base::Expected<void, std::string>> p;
    auto result = p.get_future();
    quelto::testing::JoiningThread t([&] { p.set_value(install_wetype_package(env())); },
                                     [&] { w_.clock.advance(c.limit); });
    // Driving the clock to 1 ms short of the limit must leave the run going; the last millisecond
    // ends it, e.g. 119.999 s, then 120 s for the source step.
    if (c.hang) {
      ASSERT_TRUE(w_.clock.wait_for_sleeper(t.get_id()));
      w_.clock.advance(c.limit - std::chrono::milliseconds(1));
      ASSERT_TRUE(w_.clock.wait_for_sleeper(t.get_id()));  // still running
      w_.clock.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(t.join());
    const auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(runs().size(), c.runs);
    // Only a run cut off at the limit is marked terminated; a run ended by a signal was ended
    // outside.
    EXPECT_EQ(runs().back().terminated, c.hang);
    EXPECT_EQ(runs().back().open_handles, 0u);
    tools_.script(c.role, std::nullopt);
  }
}

}  // namespace
}  // namespace quelto::windows
