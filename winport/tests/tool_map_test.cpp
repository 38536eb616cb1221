/*
 * Tests how the PowerShell simulation maps programs to tools: a path matches a tool's suffix
 * regardless of case and slash direction, but only where the suffix starts at a folder boundary
 * and ends the path. Then it checks that a registered tool's handler answers for matching
 * commands, that every other command gets the configured output, and that the simulation records
 * each run in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test-support/sim/world.h"
#include "winport/powershell.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::winport {
namespace {

TEST(ToolMapTest, ProgramsMatchBySuffixAtAFolderBoundary) {
  const struct {
    const char* program;
    bool matches;
  } cases[] = {
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", true},
      {"c:/windows/system32/windowspowershell/V1.0/POWERSHELL.EXE", true},
      {"/home/u/.local/share/WindowsPowerShell/v1.0/powershell.exe", true},
      {"C:\\X\\MyWindowsPowerShell\\v1.0\\powershell.exe", false},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe.bak", false},
      {"powershell.exe", false},
      {"powershell", false},
  };
  // A folder-name prefix ("MyWindowsPowerShell"), a trailing ".bak" and a bare file name with no
  // folder before it all fail to match.
  for (const auto& c : cases) {
    EXPECT_EQ(program_matches_tool(c.program, "/windowspowershell/v1.0/powershell.exe"), c.matches) << c.program;
  }
}

TEST(ToolMapTest, AToolAnswersItsProgramAndTheRestKeepTheConfiguredAnswer) {
  quelto::testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim sim(host);
  sim.set_output(PowerShellOutput{7, "configured", ""});
  std::vector<ToolStart> seen;
  // The handler runs once per ask; the arguments {"refuse"} make it report a start failure.
  sim.set_tool("/tools/echo.exe", [&](const ToolStart& start) {
    seen.push_back(start);
    ToolAnswer a;
    if (start.arguments == std::vector<std::string>{"refuse"}) a.start_failure = base::Error{2, "not found"};
    a.output.exit_code = 3;
    a.output.standard_output = "echo:" + start.input;
    return a;
  });

  PowerShellCommand other;
  other.program = "powershell";
  ProcessRunLimits limits;
  limits.clock = &w.clock;
  EXPECT_EQ(host.run(other, limits).standard_output, "configured");

  PowerShellCommand echo;
  // The drive letter, backslashes and capitals still match the suffix "/tools/echo.exe".
  echo.program = "D:\\Tools\\echo.exe";
  echo.arguments = {"refuse"};
  EXPECT_EQ(host.run(echo, limits).outcome, ProcessOutcome::start_failed);
  EXPECT_EQ(host.run_piped(echo, "", limits).outcome, ProcessOutcome::start_failed);
  echo.arguments = {"go"};
  EXPECT_EQ(host.run(echo, limits).exit_code, 3u);

  // A piped child: asked at its start, then again with its input once that is closed.
  seen.clear();
  // Two asks are expected: one at the start with empty input, then one with "hello" after input
  // closes.
  const ProcessRunResult piped = host.run_piped(echo, "hello", limits);
  EXPECT_EQ(piped.outcome, ProcessOutcome::exited);
  EXPECT_EQ(piped.exit_code, 3u);
  EXPECT_EQ(piped.standard_output, "echo:hello");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].at_start);
  EXPECT_EQ(seen[0].input, "");
  EXPECT_FALSE(seen[1].at_start);
  EXPECT_EQ(seen[1].input, "hello");

  const auto runs = sim.runs();
  // The runs are: other, refused run, refused piped run, "go" run, and this piped run.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_FALSE(runs[1].started);
  EXPECT_TRUE(runs[2].piped);
  EXPECT_TRUE(runs[4].piped);

  // A null handler removes the tool, so echo falls back to the configured output.
  sim.set_tool("/tools/echo.exe", nullptr);
  EXPECT_EQ(host.run(echo, limits).standard_output, "configured");
}

}  // namespace
}  // namespace quelto::winport
