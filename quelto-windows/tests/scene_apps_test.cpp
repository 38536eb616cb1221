/*
 * Tests the scene app scan, which runs a fixed PowerShell script through a simulated host, sends
 * its request as JSON on standard input and reads back a printed JSON array of app records. The
 * fixture wires a manual clock, a mutex-guarded log collector and the host into a
 * SceneDiscoveryEnv. answer() sets the child's output and behaviour before a scan. Failure cases
 * check each error text and which failures also log a completion line. TimedScan steps the manual
 * clock 50 ms at a time to test the twenty-second limit on the child, and a last test encodes app
 * lists back to JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "quelto-windows/input/scene_apps.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/powershell.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::windows {
namespace {

namespace json = base::json;
using model::CustomAppPick;
using model::SceneApp;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using winport::PowerShellChildScript;
using winport::PowerShellOutput;
using winport::PowerShellSim;

// The same record as kWord in JSON form: the null icon matches the empty optional, and the doubled
// backslashes are JSON escapes.
constexpr std::string_view kWordJson =
    R"({"name":"Word","path":"C:\\Office\\WINWORD.EXE","aliases":["Word","C:\\Office\\WINWORD.EXE","winword"],"icon":null})";
const SceneApp kWord{"Word", R"(C:\Office\WINWORD.EXE)", {"Word", R"(C:\Office\WINWORD.EXE)", "winword"}, std::nullopt};

class SceneDiscoveryTest : public ::testing::Test {
 protected:
  SceneDiscoveryEnv env() {
    SceneDiscoveryEnv e;
    e.clock = &w_.clock;
    // Guarded because the scan may log from the thread TimedScan runs it on while the test reads
    // lines_.
    e.log = [this](std::string line) {
      std::lock_guard g(m_);
      lines_.push_back(std::move(line));
    };
    e.powershell = &host_;
    return e;
  }
  // Sets the output and the child's behaviour together, so a default script replaces whatever an
  // earlier call set.
  void answer(std::uint32_t exit_code, std::string out, PowerShellChildScript script = {}) {
    PowerShellSim(host_).set_output(PowerShellOutput{exit_code, std::move(out), ""});
    PowerShellSim(host_).set_child_script(script);
  }
  base::Expected<SceneApps, std::string> scan() { return run_scene_app_scan(env()); }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  // The host's most recent run, holding the program, arguments and input the scan started it with.
  winport::PowerShellRun last_run() { return PowerShellSim(host_).runs().back(); }

  quelto::testing::ManualWorld w_;
  winport::PowerShellHost host_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(SceneDiscoveryTest, AScanSendsItsRequestOnStandardInputAndReadsThePrintedRecords) {
  // Byte-order marks before the array and white space after it are part of what may come.
  answer(0, "\xEF\xBB\xBF\xEF\xBB\xBF[" + std::string(kWordJson) + "]\r\n\t ");
  auto apps = scan();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_THAT(*apps, ElementsAre(kWord));

  const auto run = last_run();
  EXPECT_EQ(run.program, "powershell.exe");
  EXPECT_THAT(run.arguments,
              ElementsAre("-NoProfile", "-NonInteractive", "-Command", std::string(kSceneDiscoveryScript)));
  EXPECT_TRUE(run.no_window);
  // A scan request carries only its mode, so the script text never has to change.
  EXPECT_EQ(run.input, R"({"mode":"scan"})");
  EXPECT_TRUE(run.input_closed);
  EXPECT_EQ(run.open_handles, 0u);
  // elapsed_ms is 0 because nothing advanced the manual clock during the scan.
  EXPECT_THAT(lines(), ElementsAre("scene_apps phase=requested",
                                   "scene_apps phase=completed result=passed count=1 elapsed_ms=0"));
}

TEST_F(SceneDiscoveryTest, AnEmptyListIsASuccess) {
  answer(0, "[]", PowerShellChildScript{.run_time = std::chrono::milliseconds(0)});
  auto apps = scan();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_TRUE(apps->empty());
  EXPECT_EQ(lines().back(), "scene_apps phase=completed result=passed count=0 elapsed_ms=0");
}

TEST_F(SceneDiscoveryTest, APickedNameAndPathNeverBecomeScriptText) {
  answer(0, "[" + std::string(kWordJson) + "]");
  // A name that would close a quoted PowerShell string, and a path holding quotes and backslashes.
  const CustomAppPick pick{"x'; Remove-Item C:\\ -Recurse; '", R"(C:\Links\Word "2".lnk)"};
  auto apps = discover_scene_apps(scene_app_resolve_request(pick), env());
  ASSERT_TRUE(apps) << apps.error();
  const auto run = last_run();
  EXPECT_EQ(run.arguments.back(), kSceneDiscoveryScript);
  // Both fields reach the child only as escaped JSON on standard input, while the last argument is
  // still the constant script.
  EXPECT_EQ(run.input, R"({"mode":"resolve","name":"x'; Remove-Item C:\\ -Recurse; '","path":"C:\\Links\\Word \"2\".lnk"})");
}

TEST_F(SceneDiscoveryTest, EachFailureHasItsTextAndOnlyTheNamedOnesALogLine) {
  // One byte over kSceneAppsMaxOutput, which the scan reports as a failed read.
  const std::string too_much(kSceneAppsMaxOutput + 1, 'x');
  const struct {
    const char* what;
    std::uint32_t exit_code;
    std::string out;
    PowerShellChildScript script;
    std::string error;
    const char* log;  // the completion line, when there is one
  } cases[] = {
      {"no output pipe", 0, "[]", {.no_output_pipe = true}, kSceneAppsNoOutput, nullptr},
      {"refused write", 0, "[]", {.write_error = winport::kErrorNoData}, kSceneAppsWriteFailed, nullptr},
      {"exit code unreadable", 0, "[]", {.exit_code_error = 6}, kSceneAppsTimedOut,
       "scene_apps phase=completed result=failed reason=timeout_or_wait"},
      {"output unreadable", 0, "[]", {.read_error = winport::kErrorBrokenPipe}, kSceneAppsReadFailed, nullptr},
      {"output beyond the cap", 0, too_much, {}, kSceneAppsReadFailed, nullptr},
      {"script failed", 1, "[]", {}, kSceneAppsQueryFailed, "scene_apps phase=completed result=failed reason=query"},
      {"not UTF-8", 0, "[\"\xFF\"]", {}, kSceneAppsNotUtf8, nullptr},
      {"not an array", 0, std::string(kWordJson), {}, kSceneAppsInvalid, nullptr},
      {"text after the array", 0, "[] x", {}, kSceneAppsInvalid, nullptr},
      {"a record without its path", 0, R"([{"name":"a","aliases":[]}])", {}, kSceneAppsInvalid, nullptr},
      {"nothing printed", 0, "", {}, kSceneAppsInvalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard g(m_);
      // Earlier cases logged into the same list, so it is emptied before each one.
      lines_.clear();
    }
    answer(c.exit_code, c.out, c.script);
    auto apps = scan();
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error(), c.error);
    const auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "scene_apps phase=requested");
    if (c.log != nullptr) {
      EXPECT_THAT(got, ElementsAre("scene_apps phase=requested", c.log));
    } else {
      // Every other failure logs nothing after the request line.
      EXPECT_EQ(got.size(), 1u);
    }
    // With no output pipe, the run's handle count is left unchecked.
    if (!c.script.no_output_pipe) {
      EXPECT_EQ(last_run().open_handles, 0u);
    }
  }
}

TEST_F(SceneDiscoveryTest, StartFailureAndUnencodableRequest) {
  PowerShellSim(host_).set_start_failure(winport::powershell_not_found_error());
  EXPECT_EQ(scan().error(), kSceneAppsStartFailed);
  // Cleared so the runs that follow start normally.
  PowerShellSim(host_).set_start_failure(std::nullopt);

  // A request the writer refuses (a name that is not UTF-8) is never sent: nothing starts.
  answer(0, "[]");
  const std::size_t starts = PowerShellSim(host_).runs().size();
  auto apps = discover_scene_apps(scene_app_resolve_request(CustomAppPick{"\xC3", "C:\\a.exe"}), env());
  EXPECT_EQ(apps.error(), kSceneAppsRequestInvalid);
  EXPECT_EQ(PowerShellSim(host_).runs().size(), starts);
  // Both attempts logged a request line, the second one although nothing was started, and lines_
  // was not cleared in between.
  EXPECT_THAT(lines(), ElementsAre("scene_apps phase=requested", "scene_apps phase=requested"));
}

// Runs a scan on a thread of its own and advances the clock 50 ms at a time, once the
// scan sleeps, until it has answered.
class TimedScan {
 public:
  TimedScan(base::ManualClock& clock, SceneDiscoveryEnv env)
      : clock_(clock),
        scan_([env] { return run_scene_app_scan(env); }, [&clock] { clock.advance(std::chrono::minutes(1)); }) {}
  // Advances until the scan answers (for at most the patience); the clock's time then.
  std::chrono::milliseconds drive() {
    std::chrono::milliseconds elapsed{0};
    const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
    while (!scan_.ready() && std::chrono::steady_clock::now() < give_up) {
      // Time moves only while the scan's thread sleeps on the clock. If it does not sleep within
      // 200 ms, the loop just checks again whether it answered.
      if (!clock_.wait_for_sleeper(scan_.get_id(), std::chrono::milliseconds(200))) continue;
      clock_.advance(std::chrono::milliseconds(50));
      elapsed += std::chrono::milliseconds(50);
    }
    // Only the steps actually taken are counted, so this equals the clock time the scan waited.
    return elapsed;
  }
  base::Expected<SceneApps, std::string> get() { return scan_.get(); }

 private:
  base::ManualClock& clock_;
  quelto::testing::TestTask<base::Expected<SceneApps, std::string>> scan_;
};

TEST_F(SceneDiscoveryTest, AChildThatHangsIsEndedAfterTwentySeconds) {
  answer(0, "[]", PowerShellChildScript{.hang = true});
  TimedScan scan(w_.clock, env());
  // Four hundred 50 ms steps: the hanging child is ended at exactly 20 s, not one step later.
  EXPECT_EQ(scan.drive(), std::chrono::seconds(20));
  EXPECT_EQ(scan.get().error(), kSceneAppsTimedOut);
  EXPECT_TRUE(last_run().terminated);
  EXPECT_EQ(last_run().open_handles, 0u);
  EXPECT_EQ(lines().back(), "scene_apps phase=completed result=failed reason=timeout_or_wait");
}

TEST_F(SceneDiscoveryTest, AChildThatExitsWithinTheTwentiethSecondIsRead) {
  // 19950 ms is 399 steps of 50 ms, so the child exits on the last step before the twentieth
  // second.
  answer(0, "[]", PowerShellChildScript{.run_time = std::chrono::milliseconds(19950)});
  TimedScan scan(w_.clock, env());
  scan.drive();
  auto apps = scan.get();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_FALSE(last_run().terminated);
  // The logged elapsed time is read from the manual clock, so it equals the child's run time.
  EXPECT_EQ(lines().back(), "scene_apps phase=completed result=passed count=0 elapsed_ms=19950");
}

TEST(SceneAppsJsonTest, EncodesTheListInOrderWithEveryKey) {
  // Records keep their given order; a present icon prints as a string and an absent one as null.
  EXPECT_EQ(encode_scene_apps_json({kWord, SceneApp{"a", "C:\\a.exe", {}, "data:image/png;base64,AA=="}}).value(),
            "[" + std::string(kWordJson) + R"(,{"name":"a","path":"C:\\a.exe","aliases":[],"icon":"data:image/png;base64,AA=="}])");
  EXPECT_EQ(encode_scene_apps_json({}).value(), "[]");
}

}  // namespace
}  // namespace quelto::windows
