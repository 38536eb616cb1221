// The hidden PowerShell runner: a run that ended by itself is a result; one cut off by its
// limit, ended from elsewhere or beyond the output cap is a failure with its own text.

#include "app/assistant/powershell_run.h"

#include <gtest/gtest.h>

#include <future>

#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::app::assistant {
namespace {

using namespace std::chrono_literals;

class PowerShellRunTest : public ::testing::Test {
 protected:
  windows::ProgramEnv env() { return windows::ProgramEnv{.host = &host, .world = world.world.get()}; }
  winport::PowerShellSim sim() { return winport::PowerShellSim(host); }

  ::quelto::testing::ManualWorld world;
  winport::PowerShellHost host;
};

TEST_F(PowerShellRunTest, AChildThatEndsByItselfGivesItsExitCodeAndOutput) {
  sim().set_output(winport::PowerShellOutput{3, "1\r\n", "warning"});
  auto run = run_powershell_command("Get-Date", "in", 45s, env());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 3u);
  EXPECT_EQ(run->standard_output, "1\r\n");
  EXPECT_EQ(run->standard_error, "warning");
  const auto runs = sim().runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}));
  EXPECT_EQ(runs[0].input, "in");
}

// Whatever exit code and output the child was set to give, none of these reads as a result.
TEST_F(PowerShellRunTest, RunsThatDidNotEndByThemselvesFail) {
  const std::string over_cap(winport::kDefaultOutputCap + 1, '0');
  const struct {
    const char* name;
    winport::PowerShellChildScript script;
    std::string output;
    const char* error;
  } cases[] = {
      {"ended from elsewhere", {.signal = 9}, "0\r\n", "PowerShell 被外部结束（信号 9）"},
      {"output beyond the cap", {}, over_cap, "PowerShell 输出过长"},
      {"output unreadable", {.read_error = winport::kErrorBrokenPipe}, "0\r\n", "Win32 error 109"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().set_output(winport::PowerShellOutput{0, c.output, ""});
    sim().set_child_script(c.script);
    auto run = run_powershell_command("x", "", 45s, env());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error);
  }
}

TEST_F(PowerShellRunTest, AHungChildIsCutOffAtItsLimit) {
  sim().set_output(winport::PowerShellOutput{0, "0\r\n", ""});
  sim().set_child_script(winport::PowerShellChildScript{.hang = true});
  ::quelto::testing::TestTask<base::Expected<PowerShellRun, std::string>> run(
      [this] { return run_powershell_command("x", "", 45s, env()); }, [this] { world.clock.advance(1h); });
  ASSERT_TRUE(world.clock.wait_for_waiters(1));
  world.clock.advance(45s - 1ms);
  ASSERT_TRUE(world.clock.wait_for_waiters(1));  // still running
  world.clock.advance(1ms);
  const auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "PowerShell 运行超时（45 秒）");
  EXPECT_TRUE(sim().runs().back().terminated);
}

// The runner gives no stop request today; a cancelled run would still be no result.
TEST(PowerShellRunResult, ACancelledRunFails) {
  winport::ProcessRunResult cancelled;
  cancelled.outcome = winport::ProcessOutcome::cancelled;
  EXPECT_EQ(powershell_run_result(cancelled, 45s).error(), "PowerShell 运行已取消");
}

TEST_F(PowerShellRunTest, AStartThatFailsCarriesTheSystemText) {
  sim().set_start_failure(winport::powershell_not_found_error());
  EXPECT_EQ(run_powershell_command("x", "", 45s, env()).error(),
            "The system cannot find the file specified. (os error 2)");
}

}  // namespace
}  // namespace quelto::app::assistant
