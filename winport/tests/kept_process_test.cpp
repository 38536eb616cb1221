// Programs started with a kept handle (and reaped however their handle ends), the real
// descendants the simulated process table takes in, and OpenEventW.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "base/os_error.h"
#include "test-support/child_process.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/create_process.h"
#include "winport/linux/proc_stat.h"
#include "winport/machine_process.h"
#include "winport/process.h"
#include "winport/process_handle.h"
#include "winport/tests/test_support.h"
#include "winport/window_show.h"

namespace quelto::winport {
namespace {

// A shell that writes its environment and waits, until the test ends it.
KeptProcess start_shell(const testing::ScratchDir& dir, std::vector<std::string> environment) {
  DetachedProcessRequest r;
  r.application = "/bin/sh";
  r.arguments = {"-c", "env > env.txt; exec sleep 120"};
  r.working_directory = dir.path().string();
  r.environment = std::move(environment);
  auto started = create_kept_process(r);
  EXPECT_TRUE(started) << (started ? 0 : started.error());
  return started ? std::move(*started) : KeptProcess{};
}

TEST(KeptProcess, EnvironmentEntriesComeLastInTheirOrder) {
  ::setenv("QUELTO_KEPT_TEST_B", "inherited", 1);
  DetachedProcessRequest r;
  r.application = "/bin/sleep";
  r.arguments = {"120"};
  r.environment = {"QUELTO_KEPT_TEST_B=second", "QUELTO_KEPT_TEST_A=first"};
  auto p = create_kept_process(r);
  ::unsetenv("QUELTO_KEPT_TEST_B");
  ASSERT_TRUE(p);
  // The block exactly as the program was given it.
  const std::string env = testing::read_file("/proc/" + std::to_string(p->pid()) + "/environ");
  ::kill(static_cast<pid_t>(p->pid()), SIGKILL);
  EXPECT_EQ(env.find("QUELTO_KEPT_TEST_B=inherited"), std::string::npos);
  EXPECT_TRUE(env.ends_with(std::string("QUELTO_KEPT_TEST_B=second") + '\0' + "QUELTO_KEPT_TEST_A=first" + '\0'));
}

TEST(KeptProcess, HandleAnswersUntilTheEndAndKeepsItsExitCode) {
  testing::ScratchDir dir;
  KeptProcess p = start_shell(dir, {});
  ASSERT_TRUE(p.valid());
  EXPECT_NE(p.creation_time(), 0u);
  EXPECT_EQ(p.has_exited().value(), false);
  EXPECT_EQ(p.exit_code().value(), kStillActive);
  EXPECT_TRUE(p.image_path().has_value());
  ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
  ASSERT_TRUE(quelto::testing::eventually([&] { return p.has_exited().value_or(false); }));
  EXPECT_EQ(p.exit_code().value(), 128u + SIGKILL);
  EXPECT_FALSE(p.image_path().has_value());
  p.close();
  EXPECT_EQ(p.has_exited().error(), kErrorInvalidHandle);
}

TEST(KeptProcess, MissingProgramFailsWithFileNotFound) {
  DetachedProcessRequest r;
  r.application = "/nonexistent/pythonw.exe";
  auto started = create_kept_process(r);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), 2u);
}

TEST(KeptProcess, RealChildJoinsTheSnapshotWithItsParent) {
  testing::ScratchDir dir;
  KeptProcess p = start_shell(dir, {});
  ASSERT_TRUE(p.valid());
  auto snapshot = create_process_snapshot();
  ASSERT_TRUE(snapshot);
  std::optional<ProcessEntry> found;
  for (auto e = snapshot->next(); e; e = snapshot->next()) {
    if (e->pid == p.pid()) found = *e;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_pid, current_process_id());
  auto handle = open_process(kSynchronize | kProcessQueryLimitedInformation, false, p.pid());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->wait(0), WaitResult::timeout);
  ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
  EXPECT_EQ(handle->wait(kInfinite), WaitResult::signaled);
}

using quelto::testing::process_state;

bool reaped(std::uint32_t pid) { return quelto::testing::reaped(static_cast<pid_t>(pid)); }

TEST(KeptProcess, ClosingTheHandleLeavesNoZombie) {
  struct Case {
    const char* name;
    bool ended_before_close;
  };
  for (const Case c : {Case{"ended before the close", true}, Case{"ends after the close", false}}) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    KeptProcess p = start_shell(dir, {});
    ASSERT_TRUE(p.valid());
    const std::uint32_t pid = p.pid();
    if (c.ended_before_close) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ASSERT_TRUE(quelto::testing::eventually([&] { return process_state(pid) == 'Z'; }));
    }
    p.close();
    // A program still running runs on after the close, as CloseHandle leaves it.
    if (!c.ended_before_close) {
      EXPECT_NE(process_state(pid), std::optional<char>('Z'));
      EXPECT_TRUE(process_state(pid).has_value());
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    EXPECT_TRUE(quelto::testing::eventually([&] { return reaped(pid); }));
  }
}

// With the reaper armed a program is collected the moment it ends, whatever its handle does
// meanwhile: nobody needs to look for it to stop being a zombie, and a look afterwards
// reads the exit code the reaper collected.
TEST(KeptProcess, ReapOnExitCollectsTheEndAsItHappens) {
  struct Case {
    const char* name;
    const char* script;
    bool kill;                  // the test ends it with SIGKILL
    bool close_before_the_end;  // the handle is dropped while it runs
    bool look_meanwhile;        // a has_exited() loop races the reaper
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {"killed while kept", "exec sleep 120", true, false, false, 128u + SIGKILL},
      {"ends by itself, maybe before the reaper is armed", "exit 3", false, false, false, 3},
      {"a look races the reaper", "exec sleep 120", true, false, true, 128u + SIGKILL},
      {"the handle is closed before the end", "exec sleep 120", true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetachedProcessRequest r;
    r.application = "/bin/sh";
    r.arguments = {"-c", c.script};
    auto started = create_kept_process(r);
    ASSERT_TRUE(started);
    KeptProcess p = std::move(*started);
    const std::uint32_t pid = p.pid();
    ASSERT_TRUE(p.reap_on_exit());
    ASSERT_TRUE(p.reap_on_exit());  // armed once; the second call does nothing
    if (c.close_before_the_end) {
      p.close();
      EXPECT_TRUE(process_state(pid).has_value());  // runs on, as CloseHandle leaves it
      EXPECT_NE(process_state(pid), std::optional<char>('Z'));
    }
    if (c.kill) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (c.look_meanwhile) {
      ASSERT_TRUE(quelto::testing::eventually([&] { return p.has_exited().value(); }));
    }
    EXPECT_TRUE(quelto::testing::eventually([&] { return reaped(pid); }));
    if (c.close_before_the_end) {
      EXPECT_EQ(p.reap_on_exit().error(), kErrorInvalidHandle);
      continue;
    }
    EXPECT_EQ(p.has_exited().value(), true);
    EXPECT_EQ(p.exit_code().value(), c.exit_code);
    EXPECT_FALSE(p.image_path().has_value());
  }
}

TEST(KeptProcess, AStartWithoutAHandleKillsAndReapsTheProgram) {
  testing::ScratchDir dir;
  std::uint32_t child = 0;
  {
    KeptProcessStartFailureForTests failing(EMFILE);
    DetachedProcessRequest r;
    r.application = "/bin/sleep";
    r.arguments = {"120"};
    auto started = create_kept_process(r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), base::win32_error_from_errno(EMFILE));
    child = failing.failed_child();
  }
  ASSERT_NE(child, 0u);
  // Already reaped when the failure is reported: the start waited for it, within its bound.
  EXPECT_TRUE(reaped(child));
}

// Running, and no kill sent to it that it has yet to act on: no SIGKILL pending, not exiting
// (PF_EXITING in its flags), no zombie.
bool running_unkilled(std::uint32_t pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (status.empty() || stat.empty()) return false;
  auto hex_field = [&status](const std::string& name) {
    const auto at = status.find("\n" + name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  constexpr unsigned long long kKillBit = 1ULL << (SIGKILL - 1);
  if ((hex_field("SigPnd") & kKillBit) != 0 || (hex_field("ShdPnd") & kKillBit) != 0) return false;
  // After the name: state (field 3), then the flags are field 9.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, field;
  fields >> state;
  for (int i = 4; i <= 9; ++i) fields >> field;
  constexpr unsigned long kPfExiting = 0x4;
  return state != "Z" && state != "X" && (std::stoul(field) & kPfExiting) == 0;
}

// A program started to end with its starter outlives the thread that started it (which has
// ended and been released), and is killed when the starting process is; one started without
// it runs on.
TEST(KeptProcess, AProgramStartedToEndWithItsParentEndsWithTheProcessNotTheThread) {
  for (const bool end_with_parent : {true, false}) {
    SCOPED_TRACE(end_with_parent ? "ends with its parent" : "runs on");
    test_support::ChildProcess parent({"keep-program", end_with_parent ? "1" : "0", "/bin/sleep", "120"});
    ASSERT_TRUE(parent.started());
    const std::string line = parent.read_line();
    ASSERT_TRUE(line.starts_with("pid ")) << line;
    const auto pid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
    auto program = open_machine_process(pid);
    ASSERT_TRUE(program);
    EXPECT_TRUE(running_unkilled(pid));
    parent.kill();
    parent.wait();
    if (end_with_parent) {
      EXPECT_TRUE(testing::eventually([&] { return program->has_exited().value_or(false); }));
    } else {
      EXPECT_TRUE(running_unkilled(pid));
      ASSERT_TRUE(program->terminate());
    }
  }
}

// A program whose starter ends just before the program arms its end with it never runs: it
// finds its parent gone and ends, as the parent-death signal would never come.
TEST(KeptProcess, AProgramWhoseStarterEndedBeforeItWasArmedNeverRuns) {
  test_support::ChildProcess parent({"keep-program-orphaned", "/bin/sleep", "120"});
  ASSERT_TRUE(parent.started());
  const std::string line = parent.read_line();
  ASSERT_TRUE(line.starts_with("pid ")) << line;
  auto program = open_machine_process(static_cast<std::uint32_t>(std::stoul(line.substr(4))));
  ASSERT_TRUE(program);
  parent.kill();
  parent.wait();
  const bool ended = testing::eventually([&] { return program->has_exited().value_or(false); });
  EXPECT_TRUE(ended) << "the program runs on, unwatched, after its starter ended";
  if (!ended) (void)program->terminate();
}

// A process of the machine by its id: what it is while it runs, ended through the handle;
// no handle for an id that names nothing.
TEST(MachineProcess, NamesTheProcessItWasOpenedOnUntilItEnds) {
  DetachedProcessRequest r;
  r.application = "/bin/sleep";
  r.arguments = {"120"};
  auto started = create_kept_process(r);
  ASSERT_TRUE(started);
  KeptProcess& child = *started;
  auto opened = open_machine_process(child.pid());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->creation_time().value(), child.creation_time());
  EXPECT_EQ(opened->image_path().value(), child.image_path().value());
  EXPECT_EQ(opened->has_exited().value(), false);
  ASSERT_TRUE(opened->terminate());
  EXPECT_TRUE(testing::eventually([&] { return opened->has_exited().value_or(false); }));
  // Ended: nothing more is read of its id, which may name another process by now.
  EXPECT_EQ(opened->creation_time().error(), kErrorGenFailure);
  EXPECT_EQ(opened->image_path().error(), kErrorGenFailure);
  EXPECT_EQ(opened->terminate().error(), base::kErrorAccessDenied);
  EXPECT_EQ(child.exit_code().value(), 128u + SIGKILL);
  EXPECT_EQ(open_machine_process(0).error(), kErrorInvalidParameter);
  EXPECT_EQ(open_machine_process(child.pid()).error(), kErrorInvalidParameter);
}

TEST(OpenEvent, OnlyWhileSomeProcessHoldsTheEvent) {
  const std::string name = "Local\\Quelto.KeptTest." + std::to_string(::getpid());
  auto missing = open_event(name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2u);
  {
    auto created = create_event(name);
    ASSERT_TRUE(created);
    auto opened = open_event(name);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->set());
    EXPECT_EQ(created->handle.wait_until(base::default_clock().now()), WaitResult::signaled);
  }
  // Gone with its last handle: neither opened nor kept for a later creator.
  EXPECT_FALSE(open_event(name));
  auto again = create_event(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle.wait_until(base::default_clock().now()), WaitResult::timeout);
}

TEST(ProcessStart, ReadsWhatTheStartersHandleReadsUntilTheProcessEnds) {
  DetachedProcessRequest r;
  r.application = "/bin/sleep";
  r.arguments = {"120"};
  auto started = create_kept_process(r);
  ASSERT_TRUE(started) << started.error();
  KeptProcess& p = *started;
  const auto read = query_process_start(p.pid());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->creation_time, p.creation_time());
  EXPECT_EQ(read->image_path, p.image_path().value());

  ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
  // Ended (and maybe not yet reaped): its id names nothing running.
  ASSERT_TRUE(quelto::testing::eventually([&] {
    const auto st = linux_proc::read_proc_stat(p.pid());
    return !st || !linux_proc::alive(*st);
  }));
  EXPECT_EQ(query_process_start(p.pid()).error(), kErrorInvalidParameter);
  ASSERT_TRUE(quelto::testing::eventually([&] { return p.has_exited().value_or(false); }));
  EXPECT_EQ(query_process_start(p.pid()).error(), kErrorInvalidParameter);
  EXPECT_EQ(query_process_start(0).error(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace quelto::winport
