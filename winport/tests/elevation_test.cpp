#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file_read.h"
#include "base/json/reader.h"
#include "winport/create_process.h"
#include "winport/sim/elevation_sim.h"
#include "winport/sim/sim_world.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;

// A script that writes its arguments, one a line, to the file named by its first argument.
fs::path write_echo_script(const fs::path& dir) {
  const fs::path script = dir / "echo args.sh";
  quelto::testing::write_file(script, "#!/bin/sh\nout=\"$1\"; shift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string wait_for_file(const fs::path& path) {
  std::string text;
  quelto::testing::eventually([&] {
    auto got = base::read_whole_file(path, 4096);
    if (!got) return false;
    text = *got;
    return true;
  });
  return text;
}

TEST(DetachedProcessTest, StartsWithItsArgumentsAndReportsAStartFailure) {
  quelto::testing::ScratchDir dir;
  const fs::path script = write_echo_script(dir.path());
  const fs::path out = dir / "out.txt";
  DetachedProcessRequest r;
  r.application = script.string();
  r.arguments = {out.string(), "a b", "", "c\"d"};
  r.working_directory = dir.path().string();
  auto started = create_detached_process(r);
  ASSERT_TRUE(started.has_value());
  EXPECT_GT(*started, 0u);
  EXPECT_EQ(wait_for_file(out), "a b\n\nc\"d\n");

  r.application = (dir / "missing").string();
  // Both children report at once (the intermediate one the id, the program its failed
  // start), so the failure must win whatever order the reports arrive in.
  for (int round = 0; round < 48; ++round) {
    auto missing = create_detached_process(r);
    ASSERT_FALSE(missing.has_value()) << round;
    EXPECT_EQ(missing.error(), 2u) << round;
  }
  quelto::testing::write_file(dir / "plain", "#!/bin/sh\n");
  r.application = (dir / "plain").string();
  EXPECT_EQ(create_detached_process(r).error(), 5u);
}

TEST(ElevationSimTest, ConsentAnswersAndUnelevatedStarts) {
  auto world = quelto::testing::make_world("{}");
  register_elevation_control_ops(*world);
  quelto::testing::ScratchDir dir;
  const fs::path script = write_echo_script(dir.path());
  const fs::path out = dir / "elevated.txt";

  ShellExecuteInfo info;
  info.verb = "runas";
  info.file = script.string();
  info.parameters = "\"" + out.string() + "\" --root \"C:\\a b\\\\\" --x";
  info.show = kSwHide;
  const ShellExecuteOutcome started = shell_execute(info, *world);
  EXPECT_TRUE(started.succeeded());
  EXPECT_EQ(wait_for_file(out), "--root\nC:\\a b\\\n--x\n");

  ElevationSim sim(*world);
  sim.set_answer(ElevationAnswer::cancel);
  const ShellExecuteOutcome cancelled = shell_execute(info, *world);
  EXPECT_EQ(cancelled.instance, 5);
  EXPECT_EQ(cancelled.last_error, 1223u);
  sim.set_answer(ElevationAnswer::deny);
  EXPECT_EQ(shell_execute(info, *world).last_error, 5u);
  sim.set_answer(ElevationAnswer::allow);
  info.file = (dir / "missing").string();
  const ShellExecuteOutcome missing = shell_execute(info, *world);
  EXPECT_EQ(missing.instance, 2);
  EXPECT_EQ(missing.last_error, 2u);

  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].started);
  EXPECT_EQ(requests[0].info, (ShellExecuteInfo{.cb_size = kShellExecuteInfoSize, .mask = 0, .hwnd = 0, .verb = "runas",
                                                .file = script.string(), .parameters = requests[0].info.parameters,
                                                .directory = "", .show = kSwHide}));
  EXPECT_FALSE(requests[1].started);

  // The control ops: the answer, the record and the held buttons.
  const auto reply = base::json::parse(world->handle_control_line(R"({"op":"elevation.requests","clear":true})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get("requests")->as_array()->size(), 4u);
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_NE(world->handle_control_line(R"({"op":"elevation.configure","answer":"maybe"})").find("\"ok\":false"),
            std::string::npos);
}

TEST(ElevationSimTest, EveryWorldStartsWithTheUsersConsentAndNoRequests) {
  // Worlds come and go in one process (one a test); none takes over the consent answer or the
  // record of a world that went before it.
  ShellExecuteInfo info;
  info.verb = "runas";
  info.file = "/nonexistent/helper";
  for (int round = 0; round < 8; ++round) {
    auto world = quelto::testing::make_world("{}");
    register_elevation_control_ops(*world);
    ElevationSim sim(*world);
    EXPECT_TRUE(sim.requests().empty()) << round;
    // Allowed: the start itself fails, as the program is missing.
    EXPECT_EQ(shell_execute(info, *world).last_error, 2u) << round;
    sim.set_answer(ElevationAnswer::deny);
    EXPECT_EQ(shell_execute(info, *world).last_error, 5u) << round;
  }
}

}  // namespace
}  // namespace quelto::winport
