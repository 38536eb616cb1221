#include "winport/sim/powershell_sim.h"
#include "winport/powershell.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "winport/sim/sim_world.h"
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
  EXPECT_EQ(runs[0],
            (PowerShellRun{"powershell", {"-Command", "Get-Date"}, R"("powershell" -Command Get-Date)", true, true}));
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

}  // namespace
}  // namespace quelto::winport
