#include "winport/sim/powershell_sim.h"
#include "winport/powershell.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "base/json/reader.h"
#include "winport/sim/sim_world.h"
#include "test-support/sim/world.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {
namespace {

TEST(WindowsCommandLineTest, QuotesAsCommandLineToArgvReadsThem) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{}, R"("powershell")"},
      {{"-NoProfile"}, R"("powershell" -NoProfile)"},
      {{""}, R"("powershell" "")"},
      {{"a b"}, R"("powershell" "a b")"},
      {{"tab\there"}, "\"powershell\" \"tab\there\""},
      {{R"(say "hi")"}, R"("powershell" "say \"hi\"")"},
      {{R"(a"b)"}, R"("powershell" a\"b)"},
      {{R"(C:\dir\)"}, R"("powershell" C:\dir\)"},
      {{R"(C:\my dir\)"}, R"("powershell" "C:\my dir\\")"},
      {{R"(x\"y z)"}, R"("powershell" "x\\\"y z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(windows_command_line("powershell", c.args), c.line);
  }
}

TEST(PowerShellHostTest, RecordsEveryStartAndAnswersAsConfigured) {
  PowerShellHost host;
  PowerShellCommand command;
  command.arguments = {"-Command", "Get-Date"};
  auto first = host.run(command);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, PowerShellOutput{});

  PowerShellSim(host).set_output(PowerShellOutput{3, "out", "err"});
  EXPECT_EQ(host.run(command).value(), (PowerShellOutput{3, "out", "err"}));

  PowerShellSim(host).set_start_failure(powershell_not_found_error());
  auto failed = host.run(command);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 2u);
  EXPECT_EQ(failed.error().message, "The system cannot find the file specified. (os error 2)");

  const auto runs = PowerShellSim(host).runs();
  ASSERT_EQ(runs.size(), 3u);
  PowerShellRun first_run;
  first_run.program = "powershell";
  first_run.arguments = {"-Command", "Get-Date"};
  first_run.command_line = R"("powershell" -Command Get-Date)";
  first_run.started = true;
  EXPECT_EQ(runs[0], first_run);
  EXPECT_FALSE(runs[2].started);
  PowerShellSim(host).clear_runs();
  EXPECT_TRUE(PowerShellSim(host).runs().empty());
}

TEST(PowerShellControlTest, TestsConfigureAndReadRuns) {
  SimWorld world{default_scenario()};
  PowerShellHost host;
  register_powershell_control_ops(world, host);
  auto call = [&](std::string_view line) {
    auto reply = base::json::parse(world.handle_control_line(line));
    return reply ? std::move(*reply) : base::json::Value();
  };

  EXPECT_EQ(call(R"({"op":"powershell.configure","unableToStart":true})").get("ok")->as_bool(), true);
  PowerShellCommand command;
  command.arguments = {"-Command", "a \"b\""};
  EXPECT_FALSE(host.run(command));
  call(R"({"op":"powershell.configure","unableToStart":false,"exitCode":1,"stdout":"x"})");
  EXPECT_EQ(host.run(command).value(), (PowerShellOutput{1, "x", ""}));

  auto runs = call(R"({"op":"powershell.runs","clear":true})");
  ASSERT_TRUE(runs.get("runs") && runs.get("runs")->is_array());
  const auto& list = *runs.get("runs")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].get("started")->as_bool(), false);
  EXPECT_EQ(list[1].get("started")->as_bool(), true);
  EXPECT_EQ(*list[1].get("commandLine")->as_string(), R"("powershell" -Command "a \"b\"")");
  EXPECT_EQ(*(*list[1].get("arguments")->as_array())[1].as_string(), "a \"b\"");
  EXPECT_TRUE(PowerShellSim(host).runs().empty());

  EXPECT_EQ(call(R"({"op":"powershell.configure","exitCode":"1"})").get("ok")->as_bool(), false);
}

// Reads a piped child's output to its end, as a reader thread does.
std::string read_all(ChildOutputPipe& pipe) {
  std::string out;
  std::array<char, 3> buffer{};
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

TEST(PowerShellChildTest, ReadsItsInputRunsOnTheWorldsClockAndAnswersAsScripted) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_output(PowerShellOutput{0, "[1,2]", ""});
  PowerShellSim(host).set_child_script(PowerShellChildScript{.run_time = std::chrono::seconds(3)});
  auto child = host.spawn(PowerShellCommand{"powershell.exe", {"-Command", "x"}, true}, *w.world);
  ASSERT_TRUE(child);
  auto pipe = child->take_output();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(child->take_output());
  auto reader = std::async(std::launch::async, [&] { return read_all(*pipe); });

  EXPECT_EQ(child->write_input("{\"mode\"").value(), 7u);
  EXPECT_EQ(child->write_input(":1}").value(), 3u);
  EXPECT_EQ(child->exit_code().value(), kStillActive);
  child->close_input();
  EXPECT_FALSE(child->write_input("late"));
  EXPECT_EQ(child->exit_code().value(), kStillActive);
  w.clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(child->exit_code().value(), 0u);
  EXPECT_EQ(reader.get(), "[1,2]");
  EXPECT_EQ(child->wait(), WaitResult::signaled);

  auto runs = PowerShellSim(host).runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].piped);
  EXPECT_EQ(runs[0].input, "{\"mode\":1}");
  EXPECT_TRUE(runs[0].input_closed);
  EXPECT_EQ(runs[0].open_handles, 3u);  // process, thread, output
  pipe.reset();
  child->close();
  EXPECT_EQ(PowerShellSim(host).runs()[0].open_handles, 0u);
}

TEST(PowerShellChildTest, AHungChildEndsOnlyWhenTerminated) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_output(PowerShellOutput{0, "never seen", ""});
  PowerShellSim(host).set_child_script(PowerShellChildScript{.hang = true});
  auto child = host.spawn(PowerShellCommand{}, *w.world);
  ASSERT_TRUE(child);
  auto pipe = child->take_output();
  auto reader = std::async(std::launch::async, [&] { return read_all(*pipe); });
  child->close_input();
  w.clock.advance(std::chrono::hours(1));
  EXPECT_EQ(child->exit_code().value(), kStillActive);
  ASSERT_TRUE(child->terminate(1));
  EXPECT_EQ(child->exit_code().value(), 1u);
  EXPECT_EQ(child->wait(), WaitResult::signaled);
  EXPECT_EQ(reader.get(), "");
  EXPECT_TRUE(PowerShellSim(host).runs()[0].terminated);
  EXPECT_FALSE(child->terminate(1));  // it has exited
}

TEST(PowerShellChildTest, EachCallCanBeMadeToFail) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_child_script(PowerShellChildScript{
      .no_output_pipe = true, .write_error = kErrorNoData, .exit_code_error = kErrorInvalidHandle});
  auto child = host.spawn(PowerShellCommand{}, *w.world);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->take_output());
  EXPECT_EQ(child->write_input("x").error(), kErrorNoData);
  EXPECT_EQ(child->exit_code().error(), kErrorInvalidHandle);

  PowerShellSim(host).set_child_script(PowerShellChildScript{.read_error = kErrorBrokenPipe});
  auto second = host.spawn(PowerShellCommand{}, *w.world);
  std::array<char, 4> buffer{};
  EXPECT_EQ(second->take_output()->read(buffer).error(), kErrorBrokenPipe);

  PowerShellSim(host).set_start_failure(powershell_not_found_error());
  EXPECT_EQ(host.spawn(PowerShellCommand{}, *w.world).error().code, 2u);
  EXPECT_FALSE(PowerShellSim(host).runs().back().started);
}

}  // namespace
}  // namespace quelto::winport
