// The crash harness of the assistant source update: a full update run, and a run whose
// restart fails and is rolled back, are stopped at each of their file-system operations in
// turn (and each written file torn in half), as a crash or a power loss stops them;
// everything the run held is dropped, and the recovery of the next start, itself stopped at
// each of its operations and then run again, must leave exactly the sources the point gives:
// the old ones before the commit marker is durable, the new ones from then on. A commit
// marker may only ever stand beside the whole new tree: every file and folder of it is
// flushed before the marker.
#include <signal.h>

#include <iostream>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "app/components/runtime_fs.h"
#include "app/components/source_staging.h"
#include "app/components/tests/source_tree_fixture.h"
#include "app/components/tests/source_update_fixture.h"

namespace quelto::app::components {
namespace source_update_crash_test {

namespace fs = std::filesystem;
using source_fixture::kDir;
using source_fixture::read_tree;
using source_fixture::Tree;
using source_update_fixture::put_file;
using source_update_fixture::SourceUpdateRun;

const Tree kOldSources = {{".mivora-patch-revision", "16"},
                          {"application.py", "application 16\n"},
                          {"pkg", kDir},
                          {"pkg/empty", kDir},
                          {"pkg/util.py", "util\n"}};
const Tree kNewSources = {{".mivora-patch-revision", "17"},
                          {"application.py", "application 17\n"},
                          {"pkg", kDir},
                          {"pkg/added", kDir},
                          {"pkg/added/new.py", "new\n"},
                          {"pkg/empty", kDir},
                          {"pkg/util.py", "util\n"}};

// The fixture's folder with a nested tree, and a patch that changes a file and adds one in a
// new folder.
class SourceUpdateCrash : public SourceUpdateRun {
 public:
  void SetUp() override {
    SourceUpdateRun::SetUp();
    put_file(src() / "pkg" / "util.py", "util\n");
    fs::create_directories(src() / "pkg" / "empty");
    patch_ = patch();
    const std::string added = "new\n";
    patch_.files.push_back(model::source_patch::FileChange{.path = "pkg/added/new.py",
                                                           .before = {std::nullopt},
                                                           .sha256 = base::sha256_hex(added),
                                                           .data = base::encode_base64(added)});
    // Standby twice (no child, nothing answers), the port free after the stop, then the
    // restarted child reports it runs.
    replies_ = {"", "", "", R"({"running":false})", R"({"running":true,"state":"idle"})"};
    if (restart_fails_) {
      // The restarted child ends at once and never reports it runs: the run rolls back.
      child_program_ = "/bin/true";
      child_arguments_ = {};
      replies_ = {"", "", "", R"({"running":false})"};
      keep_last_reply_ = true;
    }
    ASSERT_EQ(read_tree(src()), kOldSources);
  }

  // A fresh assistant folder and runtime for the next run; the children of the last one die
  // as a crash would take them.
  void start_over() {
    kill_children();
    runtime_.reset();
    fs::remove_all(radezer());
    probes_ = 0;
    SetUp();
  }

  void kill_children() {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    started_.clear();
  }

  fs::path transaction() const { return app() / kSourceUpdateFolderName; }
  fs::path staged(const std::string& relative) const {
    return relative.empty() ? transaction() / kStagedTreeName : transaction() / kStagedTreeName / relative;
  }

  // The app folder as a crash left it, kept aside so that each stop of the recovery starts
  // from it again.
  fs::path crashed_copy() const { return dir_.path() / "crashed-app"; }
  void keep_crashed_state() {
    fs::remove_all(crashed_copy());
    fs::copy(app(), crashed_copy(), fs::copy_options::recursive);
  }
  void restore_crashed_state() {
    fs::remove_all(app());
    fs::copy(crashed_copy(), app(), fs::copy_options::recursive);
  }

  // The recovery as the next start runs it; the sources it leaves.
  Tree recover_as_next_start() {
    RuntimeFs after;
    OkRecoveryForCrash recovery;
    auto recovered = recover_assistant_folders(app(), recovery, after);
    EXPECT_TRUE(recovered) << recovered.error().message;
    RuntimeFs again;
    EXPECT_TRUE(recover_assistant_folders(app(), recovery, again));
    EXPECT_EQ(again.operations(), 0u) << "a second recovery changed something";
    return read_tree(src());
  }

  class OkRecoveryForCrash final : public FixedRuntimeRecovery {
   public:
    base::Result<void> recover_fixed_runtime(const fs::path&) override { return {}; }
  };

  bool restart_fails_ = false;
};

// Every operation of a run, in order.
std::vector<RuntimeFsRecord> reference_run(SourceUpdateCrash& t, SourceUpdateOutcome& outcome) {
  RuntimeFs seam;
  seam.record_operations(true);
  t.fs_ = &seam;
  outcome = t.run();
  t.fs_ = nullptr;
  return seam.recorded();
}

// The operation that makes the commit marker durable: its rename into place under its final
// name. None when the marker is written some other way (a write that a stop could tear).
std::optional<std::size_t> marker_in_place(const std::vector<RuntimeFsRecord>& ops, const fs::path& transaction) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op == RuntimeFsOp::rename && ops[i].target == transaction / kCommittedMarkerName) return i;
  }
  return std::nullopt;
}

TEST_F(SourceUpdateCrash, EveryFileAndFolderOfTheNewTreeIsFlushedBeforeTheMarker) {
  SourceUpdateOutcome outcome;
  const std::vector<RuntimeFsRecord> ops = reference_run(*this, outcome);
  ASSERT_TRUE(outcome.normal) << outcome.message;
  ASSERT_EQ(read_tree(src()), kNewSources);

  const std::optional<std::size_t> marker = marker_in_place(ops, transaction());
  ASSERT_TRUE(marker) << "no commit marker renamed into place through the seam";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_FALSE(ops[i].op == RuntimeFsOp::write_new_file && ops[i].path == transaction() / kCommittedMarkerName)
        << "the marker written under its final name, where a stop in mid-write leaves a torn one";
  }
  auto before_marker = [&](auto&& matches) {
    for (std::size_t i = 0; i < *marker; ++i) {
      if (matches(ops[i])) return std::optional<std::size_t>(i);
    }
    return std::optional<std::size_t>();
  };

  // Each file made new (created, written, flushed with its folder), each folder made and
  // then its parent flushed, all in the staged tree and before the marker.
  Tree made = kNewSources;
  made[""] = kDir;  // the staged tree's own folder
  for (const auto& entry : made) {
    const std::string& relative = entry.first;
    const std::string& what = entry.second;
    SCOPED_TRACE(relative);
    if (what != kDir) {
      EXPECT_TRUE(before_marker([&](const RuntimeFsRecord& op) {
        return op.op == RuntimeFsOp::write_new_file && op.path == staged(relative) && op.bytes == what.size();
      })) << "a file of the new tree not written through the seam before the marker";
      continue;
    }
    const auto created = before_marker([&](const RuntimeFsRecord& op) {
      return op.op == RuntimeFsOp::create_dir && op.path == staged(relative);
    });
    ASSERT_TRUE(created) << "a folder of the new tree not made through the seam before the marker";
    bool parent_synced = false;
    for (std::size_t i = *created + 1; i < *marker; ++i) {
      parent_synced |= ops[i].op == RuntimeFsOp::sync_dir && ops[i].path == staged(relative).parent_path();
    }
    EXPECT_TRUE(parent_synced) << "a new folder's entry not flushed before the marker";
  }
  // Both renames of the swap (each flushes both folders) before the marker.
  EXPECT_TRUE(before_marker([&](const RuntimeFsRecord& op) {
    return op.op == RuntimeFsOp::rename && op.path == src() && op.target == transaction() / kPreviousTreeName;
  }));
  EXPECT_TRUE(before_marker([&](const RuntimeFsRecord& op) {
    return op.op == RuntimeFsOp::rename && op.path == staged("") && op.target == src();
  }));
}

struct CrashPoint {
  std::uint64_t stop_at = 0;
  std::optional<std::size_t> torn_bytes;
  std::string what;
};

// A stop before each operation from `first` on, and each written file torn in half.
std::vector<CrashPoint> crash_points(const std::vector<RuntimeFsRecord>& ops, const fs::path& app,
                                     std::size_t first = 0) {
  std::vector<CrashPoint> points;
  for (std::uint64_t i = first; i < ops.size(); ++i) {
    const RuntimeFsRecord& op = ops[i];
    const std::string where = op.path.lexically_relative(app).string() +
                              (op.target.empty() ? "" : " -> " + op.target.lexically_relative(app).string());
    points.push_back({i, std::nullopt, "stop before #" + std::to_string(i) + " " + where});
    if (op.op == RuntimeFsOp::write_new_file && op.bytes > 0) {
      points.push_back({i, op.bytes / 2, "torn #" + std::to_string(i) + " " + where});
    }
  }
  return points;
}

// Runs the update with `point`'s stop, then checks what the crash left and what the next
// start's recovery makes of it, with the recovery itself stopped at each of its operations
// first: `new_sources` says whether the point lies after the marker became durable.
void crash_and_recover(SourceUpdateCrash& t, const CrashPoint& point, bool new_sources, std::size_t& recovery_stops) {
  t.start_over();
  {
    RuntimeFs crashed;
    crashed.set_fault({.stop_at = point.stop_at, .torn_bytes = point.torn_bytes});
    t.fs_ = &crashed;
    (void)t.run();
    t.fs_ = nullptr;
    ASSERT_TRUE(crashed.stopped());
  }
  t.kill_children();

  // What the crash left on disk: no marker before its rename; from then on the whole new
  // tree, beside the marker until the clean-up has removed the old sources.
  const bool marked = fs::exists(fs::symlink_status(t.transaction() / kCommittedMarkerName));
  if (!new_sources) {
    ASSERT_FALSE(marked) << "a commit marker before it was put in place";
  } else {
    EXPECT_EQ(read_tree(t.src()), kNewSources) << "a commit marker beside sources that are not whole";
    EXPECT_TRUE(marked || !fs::exists(fs::symlink_status(t.transaction() / kPreviousTreeName)))
        << "the old sources kept without the marker after it was put in place";
  }
  const Tree& ending = new_sources ? kNewSources : kOldSources;
  auto expect_ending = [&](const char* after) {
    EXPECT_EQ(read_tree(t.src()), ending) << after;
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.transaction()))) << after;
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(t.app())) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"src"}) << "something of the transaction was left " << after;
  };

  // The recovery's own operations from this state, then a crash before each of them (and in
  // the middle of each file it writes), followed by the recovery of the start after.
  t.keep_crashed_state();
  std::vector<RuntimeFsRecord> recovery_ops;
  {
    RuntimeFs recording;
    recording.record_operations(true);
    SourceUpdateCrash::OkRecoveryForCrash recovery;
    ASSERT_TRUE(recover_assistant_folders(t.app(), recovery, recording));
    recovery_ops = recording.recorded();
  }
  for (const CrashPoint& inner : crash_points(recovery_ops, t.app())) {
    SCOPED_TRACE("then the recovery stopped: " + inner.what);
    t.restore_crashed_state();
    RuntimeFs stopped;
    stopped.set_fault({.stop_at = inner.stop_at, .torn_bytes = inner.torn_bytes});
    SourceUpdateCrash::OkRecoveryForCrash recovery;
    EXPECT_FALSE(recover_assistant_folders(t.app(), recovery, stopped));
    ASSERT_TRUE(stopped.stopped());
    (void)t.recover_as_next_start();
    expect_ending("after a stopped recovery and the next one");
    ++recovery_stops;
  }

  t.restore_crashed_state();
  (void)t.recover_as_next_start();
  expect_ending("after the recovery");
}

TEST_F(SourceUpdateCrash, EveryStopOfAFullRunRecoversToTheSourcesItsPlaceGives) {
  SourceUpdateOutcome reference;
  const std::vector<RuntimeFsRecord> ops = reference_run(*this, reference);
  ASSERT_TRUE(reference.normal) << reference.message;
  ASSERT_GT(ops.size(), 15u) << "the reference run is not a full run";
  const std::optional<std::size_t> marker = marker_in_place(ops, transaction());
  ASSERT_TRUE(marker) << "no commit marker renamed into place";

  const std::vector<CrashPoint> points = crash_points(ops, app());
  std::size_t recovery_stops = 0;
  std::set<std::string> endings;
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(point.what);
    // A stop before the rename, or in the middle of a write up to it, leaves no durable marker.
    const bool new_sources = point.stop_at > *marker;
    crash_and_recover(*this, point, new_sources, recovery_stops);
    endings.insert(new_sources ? "new" : "old");
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(endings, (std::set<std::string>{"new", "old"}));
  EXPECT_GT(recovery_stops, 0u);
  std::cout << "crash points covered: " << points.size() << " (" << ops.size()
            << " file-system operations of a full run, " << points.size() - ops.size() << " torn writes), "
            << recovery_stops << " recoveries stopped in turn\n";
}

// The restarted child never runs: the run rolls the swap back itself, and a crash anywhere in
// the swap or that roll-back leaves no marker, so the next start ends at the old sources.
TEST_F(SourceUpdateCrash, EveryStopOfARollBackRecoversToTheOldSources) {
  restart_fails_ = true;
  start_over();
  SourceUpdateOutcome reference;
  const std::vector<RuntimeFsRecord> ops = reference_run(*this, reference);
  ASSERT_FALSE(reference.normal);
  EXPECT_EQ(read_tree(src()), kOldSources) << reference.message;
  EXPECT_FALSE(marker_in_place(ops, transaction())) << "a rolled-back run wrote a commit marker";
  std::optional<std::size_t> swap;
  std::size_t restored = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op != RuntimeFsOp::rename) continue;
    if (!swap && ops[i].path == src()) swap = i;
    if (ops[i].path == transaction() / kPreviousTreeName && ops[i].target == src()) restored = i;
  }
  ASSERT_TRUE(swap) << "the run never swapped the sources";
  ASSERT_GT(restored, *swap) << "the run never put the old sources back itself";

  std::size_t recovery_stops = 0;
  for (const CrashPoint& point : crash_points(ops, app(), *swap)) {
    SCOPED_TRACE(point.what);
    crash_and_recover(*this, point, false, recovery_stops);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(recovery_stops, 0u);
}

}  // namespace source_update_crash_test
}  // namespace quelto::app::components
