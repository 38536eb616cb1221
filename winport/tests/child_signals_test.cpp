// What a program gets of its signals when the application starts it while holding its
// session-end signals back (and, as a library may, ignoring SIGPIPE): the defaults, on each
// road a program is started by.

#include "winport/linux/child_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/create_process.h"
#include "winport/session_end.h"

extern char** environ;

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;
using quelto::testing::read_file;

constexpr const char* kDefaults = "blocked= ignored=\n";

class ChildSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &saved_mask_);
    hold_session_end_signals();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // The child's report, once it has written it.
  std::string spawned_report(const posix_spawnattr_t* attr) {
    const fs::path file = dir_ / ("report-" + std::to_string(++runs_));
    std::string program = QUELTO_WINPORT_TEST_CHILD;
    std::string mode = "report-signals";
    std::string path = file.string();
    char* argv[] = {program.data(), mode.data(), path.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, attr, argv, environ) != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    return read_file(file);
  }

  quelto::testing::ScratchDir dir_;
  int runs_ = 0;
  sigset_t saved_mask_;
  struct sigaction saved_pipe_ {};
};

TEST_F(ChildSignalsTest, ASpawnedProgramGetsTheDefaults) {
  // Without the attributes it would get the application's: the setting is real.
  EXPECT_EQ(spawned_report(nullptr), "blocked=TERM,INT,HUP,QUIT ignored=PIPE\n");
  const ChildSignalDefaults defaults;
  EXPECT_EQ(spawned_report(defaults.get()), kDefaults);
}

TEST_F(ChildSignalsTest, ADetachedProcessGetsTheDefaults) {
  const fs::path file = dir_ / "detached";
  DetachedProcessRequest request;
  request.application = QUELTO_WINPORT_TEST_CHILD;
  request.arguments = {"report-signals", file.string()};
  ASSERT_TRUE(create_detached_process(request));
  ASSERT_TRUE(quelto::testing::eventually([&] { return read_file(file).ends_with("\n"); }));
  EXPECT_EQ(read_file(file), kDefaults);
}

}  // namespace
}  // namespace quelto::winport
