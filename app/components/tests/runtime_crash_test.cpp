// The crash harness of the fixed runtime transaction: a full run from the shipped state is
// stopped at each of its mutating operations in turn (and each written file torn in half),
// everything in memory is dropped, and the recovery, the source resolution and the apply
// must then bring the installation back to exactly the old or the target state and on to
// done. Also real child processes killed with SIGKILL in mid-run.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include "app/components/runtime_journal.h"
#include "app/components/runtime_steps.h"
#include "app/components/runtime_transaction.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_staging.h"
#include "app/components/tests/runtime_install_fixture.h"

namespace quelto::app::components {
namespace runtime_crash_test {

namespace fs = std::filesystem;
using install_fixture::Installation;
using install_fixture::reference_trees;
using source_fixture::read_tree;
using source_fixture::Tree;

// After the recovery and the resolution: no transaction is open, the runtime is exactly one
// of the two known trees with the sources that go with it, at most one run was parked, and
// nothing outside the assistant folder changed.
void expect_settled(const Installation& at, const Tree& outside) {
  const auto& trees = reference_trees();
  const Tree runtime = read_tree(at.site_packages());
  const Tree sources = read_tree(at.src());
  if (runtime == trees.old_runtime) {
    EXPECT_EQ(sources, trees.old_sources) << "old runtime with new sources";
  } else {
    EXPECT_EQ(runtime, trees.target_runtime) << "the runtime is a mix of old and target";
    EXPECT_EQ(sources, trees.new_sources) << "target runtime with old sources";
  }
  EXPECT_FALSE(fs::exists(at.assistant() / kUpdateFolderName));
  EXPECT_FALSE(fs::exists(at.assistant() / kPreparingFolderName));
  EXPECT_FALSE(fs::exists(at.app() / kSourceUpdateFolderName));
  EXPECT_LE(at.count_children(kUnfinishedFolderPrefix) + at.count_children(kFailedFolderPrefix), 1u);
  EXPECT_EQ(at.outside_assistant(), outside);
}

// The recovery and resolution, a second one that must change nothing, then the apply to done.
void recover_and_finish(Installation& at, const Tree& outside, std::optional<bool> target_after_recovery = {}) {
  RuntimeFs fs(*at.world.world);
  const RuntimeEnvironment env = at.env(fs);
  RuntimeRecovery recovery(env);
  auto recovered = recover_assistant_folders(at.app(), recovery);
  ASSERT_TRUE(recovered) << recovered.error().message;
  expect_settled(at, outside);
  if (target_after_recovery) {
    EXPECT_EQ(read_tree(at.site_packages()) == reference_trees().target_runtime, *target_after_recovery);
  }

  const Tree settled = read_tree(at.root());
  const std::uint64_t before = fs.operations();
  ASSERT_TRUE(recover_assistant_folders(at.app(), recovery));
  EXPECT_EQ(fs.operations(), before) << "a second recovery changed something";
  EXPECT_EQ(read_tree(at.root()), settled);

  auto applied = apply_fixed_runtime(env, at.app());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(read_tree(at.site_packages()), reference_trees().target_runtime);
  EXPECT_EQ(read_tree(at.src()), reference_trees().new_sources);
  EXPECT_TRUE(fs::exists(at.assistant() / kBackupFolderName));
  EXPECT_EQ(at.outside_assistant(), outside);
  const std::uint64_t done = fs.operations();
  ASSERT_TRUE(apply_fixed_runtime(env, at.app()));
  EXPECT_EQ(fs.operations(), done) << "the apply after done changed something";
}

struct CrashPoint {
  std::uint64_t stop_at = 0;
  std::optional<std::size_t> torn_bytes;
  std::string what;
};

TEST(RuntimeCrashHarness, EveryStopOfAFullRunEndsOldOrTargetAndThenDone) {
  reference_trees();  // taken before any case, from a run of its own
  std::vector<RuntimeFsRecord> operations;
  {
    Installation at;
    RuntimeFs fs(*at.world.world);
    fs.record_operations(true);
    auto full = prepare_fixed_runtime(at.env(fs), at.app());
    ASSERT_TRUE(full) << full.error().message;
    operations = fs.recorded();
  }
  std::vector<CrashPoint> points;
  for (std::uint64_t i = 0; i < operations.size(); ++i) {
    const RuntimeFsRecord& op = operations[i];
    const std::string where = op.path.filename().string() + (op.target.empty() ? "" : " -> " + op.target.string());
    points.push_back({i, std::nullopt, "stop before #" + std::to_string(i) + " " + where});
    // Every written file torn: the records, the staged files, the commit marker and the
    // source transaction's marker.
    if (op.op == RuntimeFsOp::write_new_file && op.bytes > 0) {
      points.push_back({i, op.bytes / 2, "torn #" + std::to_string(i) + " " + where});
    }
  }
  ASSERT_GT(operations.size(), 50u) << "the reference run is not a full run";

  for (const CrashPoint& point : points) {
    SCOPED_TRACE(point.what);
    Installation at;
    const Tree outside = at.outside_assistant();
    {
      RuntimeFs crashed(*at.world.world);
      crashed.set_fault({.stop_at = point.stop_at, .torn_bytes = point.torn_bytes});
      auto stopped = prepare_fixed_runtime(at.env(crashed), at.app());
      ASSERT_FALSE(stopped);
      ASSERT_TRUE(crashed.stopped());
      // Leaving this scope drops the seam and everything the run held; the lock was released
      // on the way out, as the kernel releases a dead holder's.
    }
    recover_and_finish(at, outside);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cout << "crash points covered: " << points.size() << " (" << operations.size()
            << " mutating operations of a full run, " << points.size() - operations.size() << " torn writes)\n";
  ::testing::Test::RecordProperty("crash_points", static_cast<int>(points.size()));
}

// Kills a child process running the whole preparation with SIGKILL right before the first
// operation `at_point` accepts, while it holds the maintenance lock.
struct KillPoint {
  const char* name;
  std::function<bool(const Installation&, const RuntimeFsRecord&)> at_point;
  bool ends_at_target;  // what the recovery finds: a committed transaction or not
};

TEST(RuntimeCrashHarness, AChildKilledInMidRunLeavesWhatTheRecoveryFinishes) {
  reference_trees();
  const KillPoint points[] = {
      {"in the switch",
       [](const Installation& at, const RuntimeFsRecord& op) {
         return op.op == RuntimeFsOp::rename && op.path == at.site_packages() / "edge_playback";
       },
       false},
      {"in the finalisation",
       [](const Installation& at, const RuntimeFsRecord& op) {
         return op.op == RuntimeFsOp::set_security && fs::exists(at.assistant() / kUpdateFolderName / kCommittedName);
       },
       true},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    Installation at;
    const Tree outside = at.outside_assistant();
    int reached[2];
    ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(reached[0]);
      RuntimeFs fs(*at.world.world);
      fs.set_observer([&](std::uint64_t, const RuntimeFsRecord& op) {
        if (!point.at_point(at, op)) return;
        (void)!::write(reached[1], "k", 1);
        for (;;) ::pause();
      });
      (void)prepare_fixed_runtime(at.env(fs), at.app());
      ::_exit(3);  // ran to its end without reaching the point
    }
    ::close(reached[1]);
    pollfd wait{reached[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 120'000), 1) << "the child never reached the point";
    char byte = 0;
    EXPECT_EQ(::read(reached[0], &byte, 1), 1);
    ::close(reached[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_TRUE(fs::exists(at.assistant() / kUpdateFolderName)) << "killed before the run became durable";
    recover_and_finish(at, outside, point.ends_at_target);
  }
}

}  // namespace runtime_crash_test
}  // namespace quelto::app::components
