// Scripts that one of the program's own programs stands in for: started by full path with
// real pipes instead of being simulated.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "winport/powershell.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;

std::string read_pipe_text(ChildOutputPipe& pipe) {
  std::string all;
  std::array<char, 7> buffer{};  // small, so the text comes in several reads
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return all;
    all.append(buffer.data(), *n);
  }
}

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
    // line to standard error, and ends with 3.
    const fs::path program = dir_ / "echo-program";
    quelto::testing::write_file(program, "#!/bin/sh\ncat\necho oops >&2\nexit 3\n");
    fs::permissions(program, fs::perms::owner_all);
    PowerShellSim(host_).set_script_program("echo.ps1", "echo-program");
  }
  quelto::testing::ScratchDir dir_;
  quelto::testing::ManualWorld w_;
  PowerShellHost host_;
};

TEST_F(ScriptProgram, RunsTheProgramBesideTheScriptWithRealPipes) {
  auto child = host_.spawn_with_error(file_command(dir_ / "echo.ps1"), *w_.world);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_input("hello\nworld"));
  child->close_input();
  auto out = child->take_output();
  auto err = child->take_error();
  ASSERT_TRUE(out && err);
  std::string error_text;
  std::thread drain([&] { error_text = read_pipe_text(*err); });
  EXPECT_EQ(read_pipe_text(*out), "hello\nworld");
  drain.join();
  EXPECT_EQ(error_text, "oops\n");
  EXPECT_EQ(child->wait(), WaitResult::signaled);
  EXPECT_EQ(child->exit_code().value(), 3u);
  out.reset();
  err.reset();
  child->close();
  const auto runs = PowerShellSim(host_).runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "hello\nworld");
  EXPECT_TRUE(runs[0].input_closed);
  EXPECT_EQ(runs[0].open_handles, 0u);
}

TEST_F(ScriptProgram, AMissingProgramEndsAsAMissingFileArgument) {
  for (const fs::path& script : {dir_ / "elsewhere" / "echo.ps1", fs::path("echo.ps1")}) {
    SCOPED_TRACE(script.string());
    auto child = host_.spawn_with_error(file_command(script), *w_.world);
    ASSERT_TRUE(child);
    child->close_input();
    auto err = child->take_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(read_pipe_text(*err).find("' to the -File parameter does not exist."), 1 + script.string().size() + 13);
    EXPECT_EQ(child->exit_code().value(), 0xFFFD0000u);
  }
}

TEST_F(ScriptProgram, AWriteAfterTheProgramEndedFailsWithoutASignal) {
  quelto::testing::write_file(dir_ / "echo-program", "#!/bin/sh\nexit 0\n");
  auto child = host_.spawn_with_error(file_command(dir_ / "echo.ps1"), *w_.world);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), WaitResult::signaled);
  // The program read nothing; its input's other end is gone.
  auto written = child->write_input(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), 232u);
}

TEST_F(ScriptProgram, SimulatedWhenSwitchedOffAndForOtherScripts) {
  PowerShellSim(host_).set_output(PowerShellOutput{5, "sim-out", "sim-err"});
  PowerShellSim(host_).set_script_programs_enabled(false);
  auto child = host_.spawn_with_error(file_command(dir_ / "echo.ps1"), *w_.world);
  ASSERT_TRUE(child);
  child->close_input();
  auto err = child->take_error();
  EXPECT_EQ(read_pipe_text(*err), "sim-err");
  EXPECT_EQ(child->exit_code().value(), 5u);

  PowerShellSim(host_).set_script_programs_enabled(true);
  auto other = host_.spawn(file_command(dir_ / "other.ps1"), *w_.world);
  ASSERT_TRUE(other);
  other->close_input();
  EXPECT_FALSE(other->take_error().has_value());  // started without an error pipe
  auto other_out = other->take_output();
  ASSERT_TRUE(other_out);
  EXPECT_EQ(read_pipe_text(*other_out), "sim-out");
}

}  // namespace
}  // namespace quelto::winport
