/*
 * Tests open_system_tool with an environment that answers SystemRoot from a test field, takes the
 * Windows folder from a simulated world and launches through that world, so each test reads back
 * the world's launch records and the collected log lines. The cases pin down the action-to-program
 * table, the refusals, and how a launch that did not start is logged.
 */
#include "app/integrations/system_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test-support/sim/world.h"
#include "winport/shell_execute.h"
#include "winport/sim/sim_launch.h"
#include "winport/sim/system_sim.h"

namespace quelto::app::integrations {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SystemToolsTest : public ::testing::Test {
 protected:
  SystemToolsTest() {
    // Only SystemRoot is answered; its value never reaches the program path, yet a missing
    // variable still makes the call fail, as the second test shows.
    env.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "SystemRoot") return system_root;
      return std::nullopt;
    };
    env.windows_directory = [this] { return winport::get_windows_directory(*world); };
    env.launch = [this](const winport::DetachedProcessRequest& r) { return winport::start_world_program(r, *world); };
    env.log = [this](std::string line) { log.push_back(std::move(line)); };
  }
  std::vector<winport::LaunchRecord> launches() const { return winport::SystemSim(*world).launches(); }

  std::unique_ptr<winport::SimWorld> world = quelto::testing::make_world("{}");
  std::optional<std::string> system_root = "C:\\Windows";
  std::vector<std::string> log;
  SystemToolEnv env;
};

TEST_F(SystemToolsTest, EachToolStartsItsProgramWithItsArgument) {
  const struct {
    const char* action;
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"display", "C:\\Windows\\explorer.exe", {"ms-settings:display"}},
      {"cast", "C:\\Windows\\explorer.exe", {"ms-settings-connectabledevices:devicediscovery"}},
      {"bluetooth", "C:\\Windows\\explorer.exe", {"ms-settings:bluetooth"}},
      {"storage", "C:\\Windows\\explorer.exe", {"ms-settings:storagesense"}},
      {"remote", "C:\\Windows\\System32\\mstsc.exe", {}},
      {"memory", "C:\\Windows\\System32\\taskmgr.exe", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Arguments go in a separate create-process vector rather than a command line, with no
    // creation flags; mstsc and taskmgr get an empty vector.
    ASSERT_TRUE(open_system_tool(c.action, env));
    const winport::LaunchRecord last = launches().back();
    EXPECT_EQ(last.info.file, c.program);
    ASSERT_TRUE(last.create_process_arguments);
    EXPECT_EQ(*last.create_process_arguments, c.arguments);
    EXPECT_EQ(last.creation_flags, 0u);
    EXPECT_TRUE(last.started);
    EXPECT_EQ(log.back(), std::string("system_tool action=") + c.action + " submitted=true");
  }
  EXPECT_EQ(launches().size(), 6u);
}

TEST_F(SystemToolsTest, UnknownActionsAndAMissingWindowsFolderStartNothingAndLogNothing) {
  // Matching is exact: a different case, a trailing space, a program name or an empty string are
  // all refused.
  for (const char* action : {"Display", "taskmgr", "", "memory "}) {
    EXPECT_EQ(open_system_tool(action, env).error(), "不支持的系统工具");
  }
  system_root.reset();
  EXPECT_EQ(open_system_tool("display", env).error(), "无法定位 Windows 目录");
  // Neither the refusals nor the missing variable produced a launch or a log line.
  EXPECT_THAT(launches(), IsEmpty());
  EXPECT_THAT(log, IsEmpty());
}

TEST_F(SystemToolsTest, TheFolderComesFromTheSystemNotFromTheVariable) {
  // The decoy value is ignored; the path follows the world's Windows directory.
  system_root = "D:\\Decoy";
  ASSERT_TRUE(open_system_tool("memory", env));
  EXPECT_EQ(launches().back().info.file, "C:\\Windows\\System32\\taskmgr.exe");
}

TEST_F(SystemToolsTest, AMissingProgramIsLoggedAsNotSubmitted) {
  // The launch is still attempted and recorded, but it does not start, and the log says
  // submitted=false.
  winport::SystemSim(*world).set_file("C:\\Windows\\System32\\mstsc.exe", false);
  EXPECT_EQ(open_system_tool("remote", env).error(), "无法打开系统工具");
  EXPECT_THAT(log, ElementsAre("system_tool action=remote submitted=false"));
  EXPECT_FALSE(launches().back().started);
}

}  // namespace
}  // namespace quelto::app::integrations
