// Scripts that one of the program's own programs stands in for: run by full path through
// run_process instead of being simulated.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/powershell.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;

// Builds a -File invocation of `script`. Whether a real program runs depends only on the script's
// file name matching a mapping registered with PowerShellSim.
PowerShellCommand file_command(const fs::path& script) {
  PowerShellCommand command;
  command.program = "powershell.exe";
  command.arguments = {"-NoProfile", "-File", script.string()};
  return command;
}

class ScriptProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in program: a shell script that copies its input to standard output, a
    // line with a variable of its environment to standard error, and ends with 3.
    const fs::path program = dir_ / "echo-program";
    quelto::testing::write_file(program, "#!/bin/sh\ncat\necho oops $QUELTO_SCRIPT_NOTE >&2\nexit 3\n");
    // owner_all gives the owner read, write and execute and nothing to anyone else, so the script
    // can be started directly through its #! line.
    fs::permissions(program, fs::perms::owner_all);
    // Only scripts named echo.ps1 are mapped. Any other script name stays simulated, as
    // SimulatedWhenSwitchedOffAndForOtherScripts shows.
    PowerShellSim(host_).set_script_program("echo.ps1", "echo-program");
  }
  // Real programs: the real clock, and a deadline that only catches a hang.
  static ProcessRunLimits limits() {
    ProcessRunLimits l;
    l.clock = &base::default_clock();
    l.deadline = l.clock->now() + quelto::testing::kPatience;
    return l;
  }

  quelto::testing::ScratchDir dir_;
  PowerShellHost host_;
};

TEST_F(ScriptProgram, RunsTheProgramBesideTheScriptWithRealPipes) {
  PowerShellCommand command = file_command(dir_ / "echo.ps1");
  // The variable reaches the program's environment, so its standard error line reads "oops noted".
  command.extra_environment = {"QUELTO_SCRIPT_NOTE=noted"};
  const ProcessRunResult r = host_.run_piped(command, "hello\nworld", limits());
  EXPECT_EQ(r.outcome, ProcessOutcome::exited);
  EXPECT_EQ(r.exit_code, 3u);
  EXPECT_EQ(r.standard_output, "hello\nworld");
  EXPECT_EQ(r.standard_error, "oops noted\n");
  const auto runs = PowerShellSim(host_).runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "hello\nworld");
  EXPECT_TRUE(runs[0].input_closed);
  // The host ended the child through its normal exit (exit code 3), not by terminating it, and
  // left no handle open.
  EXPECT_FALSE(runs[0].terminated);
  EXPECT_EQ(runs[0].open_handles, 0u);
}

TEST_F(ScriptProgram, AMissingProgramEndsAsAMissingFileArgument) {
  // The first path points into a folder that does not exist, and the second is relative. Neither
  // resolves to echo-program beside a script.
  for (const fs::path& script : {dir_ / "elsewhere" / "echo.ps1", fs::path("echo.ps1")}) {
    SCOPED_TRACE(script.string());
    const ProcessRunResult r = host_.run_piped(file_command(script), "", limits());
    EXPECT_EQ(r.outcome, ProcessOutcome::exited);
    // The phrase must start after one character, the script path and thirteen more characters. For
    // "echo.ps1", which is 8 characters long, that is offset 22.
    EXPECT_EQ(r.standard_error.find("' to the -File parameter does not exist."), 1 + script.string().size() + 13);
    EXPECT_EQ(r.exit_code, 0xFFFD0000u);
  }
}

TEST_F(ScriptProgram, InputTheProgramNeverReadsFailsWithoutASignal) {
  quelto::testing::write_file(dir_ / "echo-program", "#!/bin/sh\nexit 0\n");
  // 8 << 20 is 8,388,608 bytes of input that the program exits without reading. The failed write
  // ends the run as input_failed rather than as a death by signal, and the host terminates the
  // child.
  const ProcessRunResult r = host_.run_piped(file_command(dir_ / "echo.ps1"), std::string(8 << 20, 'x'), limits());
  EXPECT_EQ(r.outcome, ProcessOutcome::input_failed);
  EXPECT_TRUE(PowerShellSim(host_).runs().back().terminated);
}

TEST_F(ScriptProgram, SimulatedWhenSwitchedOffAndForOtherScripts) {
  PowerShellSim(host_).set_output(PowerShellOutput{5, "sim-out", "sim-err"});
  // Switching script programs off makes even echo.ps1 fall back to the configured simulated
  // output.
  PowerShellSim(host_).set_script_programs_enabled(false);
  const ProcessRunResult off = host_.run_piped(file_command(dir_ / "echo.ps1"), "", limits());
  EXPECT_EQ(off.standard_error, "sim-err");
  EXPECT_EQ(off.exit_code, 5u);

  PowerShellSim(host_).set_script_programs_enabled(true);
  // other.ps1 has no mapping, so it is simulated even while script programs are on.
  const ProcessRunResult other = host_.run_piped(file_command(dir_ / "other.ps1"), "", limits());
  EXPECT_EQ(other.standard_output, "sim-out");
}

}  // namespace
}  // namespace quelto::winport
