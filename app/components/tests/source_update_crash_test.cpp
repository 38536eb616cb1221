// The crash harness of the assistant source update: a full update run is stopped at each of
// its file-system operations in turn (and each written file torn in half), as a crash or a
// power loss stops it; everything the run held is dropped, and the recovery of the next
// start must leave exactly the old or the new sources. A commit marker may only ever stand
// beside the whole new tree: every file and folder of it is flushed before the marker.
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
 protected:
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
};

// Every operation of a successful run, in order.
std::vector<RuntimeFsRecord> reference_run(SourceUpdateCrash& t, SourceUpdateOutcome& outcome) {
  RuntimeFs seam;
  seam.record_operations(true);
  t.fs_ = &seam;
  outcome = t.run();
  t.fs_ = nullptr;
  return seam.recorded();
}

TEST_F(SourceUpdateCrash, EveryFileAndFolderOfTheNewTreeIsFlushedBeforeTheMarker) {
  SourceUpdateOutcome outcome;
  const std::vector<RuntimeFsRecord> ops = reference_run(*this, outcome);
  ASSERT_TRUE(outcome.normal) << outcome.message;
  ASSERT_EQ(read_tree(src()), kNewSources);

  std::optional<std::size_t> marker;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op == RuntimeFsOp::write_new_file && ops[i].path == transaction() / kCommittedMarkerName) marker = i;
  }
  ASSERT_TRUE(marker) << "no commit marker written through the seam";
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

TEST_F(SourceUpdateCrash, EveryStopOfAFullRunRecoversToTheOldOrTheNewSources) {
  SourceUpdateOutcome reference;
  const std::vector<RuntimeFsRecord> ops = reference_run(*this, reference);
  ASSERT_TRUE(reference.normal) << reference.message;

  std::vector<CrashPoint> points;
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const RuntimeFsRecord& op = ops[i];
    const std::string where = op.path.lexically_relative(app()).string() +
                              (op.target.empty() ? "" : " -> " + op.target.lexically_relative(app()).string());
    points.push_back({i, std::nullopt, "stop before #" + std::to_string(i) + " " + where});
    if (op.op == RuntimeFsOp::write_new_file && op.bytes > 0) {
      points.push_back({i, op.bytes / 2, "torn #" + std::to_string(i) + " " + where});
    }
  }
  ASSERT_GT(ops.size(), 15u) << "the reference run is not a full run";

  std::set<std::string> endings;
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(point.what);
    start_over();
    {
      RuntimeFs crashed;
      crashed.set_fault({.stop_at = point.stop_at, .torn_bytes = point.torn_bytes});
      fs_ = &crashed;
      (void)run();
      fs_ = nullptr;
      ASSERT_TRUE(crashed.stopped());
    }
    kill_children();

    // What the crash left on disk: a marker only ever beside the whole new tree.
    const bool marked = fs::exists(fs::symlink_status(transaction() / kCommittedMarkerName));
    if (marked) {
      EXPECT_EQ(read_tree(src()), kNewSources) << "a commit marker beside sources that are not whole";
    }

    const Tree recovered = recover_as_next_start();
    if (marked) {
      EXPECT_EQ(recovered, kNewSources);
    } else if (recovered != kNewSources) {
      EXPECT_EQ(recovered, kOldSources) << "the sources are neither the old nor the new tree";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(transaction())));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(app())) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"src"}) << "something of the transaction was left";
    endings.insert(recovered == kNewSources ? "new" : "old");
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Stops before the marker roll back, from the marker on the new tree stays.
  EXPECT_EQ(endings, (std::set<std::string>{"new", "old"}));
  std::cout << "crash points covered: " << points.size() << " (" << ops.size()
            << " file-system operations of a full run, " << points.size() - ops.size() << " torn writes)\n";
}

}  // namespace source_update_crash_test
}  // namespace quelto::app::components
