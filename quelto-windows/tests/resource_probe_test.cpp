/*
 * Checks the resource probe line and the counters behind it. format_resource_probe prints a
 * reason, an optional detail, and then each counter as a number or as unknown.
 * read_resource_counters fills those counters from a proc-style tree under a given root. A scratch
 * tree stands in for /proc, so each source file can be written, left out or made unparsable. The
 * last test reads the running process through the default root.
 */
#include "quelto-windows/resource_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test-support/scratch_dir.h"

namespace quelto::windows {
namespace {

namespace fs = std::filesystem;

// A /proc tree of its own, removed afterwards.
class FakeProc {
 public:
  // Creating self/fd and sys/fs up front gives a tree whose fd directory exists but is empty, so a
  // bare FakeProc reads process_handles as 0 rather than unknown.
  FakeProc() {
    fs::create_directories(root() / "self" / "fd");
    fs::create_directories(root() / "sys" / "fs");
  }
  const fs::path& root() const { return dir_.path(); }
  void write(const fs::path& relative, const std::string& text) { quelto::testing::write_file(root() / relative, text); }
  void mkdir(const fs::path& relative) { fs::create_directories(root() / relative); }

 private:
  quelto::testing::ScratchDir dir_;
};

// The expected line when every counter is unknown, with the keys in the fixed order the formatter
// prints them.
std::string all_unknown(std::string_view head) {
  return std::string(head) +
         " process_handles=unknown gdi=unknown user=unknown private_kb=unknown working_set_kb=unknown "
         "system_handles=unknown nonpaged_kb=unknown paged_kb=unknown commit_kb=unknown commit_limit_kb=unknown "
         "physical_available_kb=unknown process_count=unknown thread_count=unknown";
}

TEST(ResourceProbeTest, LineFormWithAndWithoutDetail) {
  // An empty detail leaves exactly one space before the first key.
  EXPECT_EQ(format_resource_probe("worker_start", "", {}), all_unknown("resource_probe reason=worker_start"));
  EXPECT_EQ(format_resource_probe("system_resume", "tracked_suspend=true", {}),
            all_unknown("resource_probe reason=system_resume tracked_suspend=true"));

  // process_handles and gdi are both 0 here but print differently. The largest 64-bit value in
  // commit_limit_kb prints in full.
  ResourceCounters c{.process_handles = 0,
                     .gdi = 0,
                     .user = 3,
                     .private_kb = 1,
                     .working_set_kb = 2,
                     .system_handles = 4,
                     .nonpaged_kb = 5,
                     .paged_kb = 6,
                     .commit_kb = 7,
                     .commit_limit_kb = 18446744073709551615u,
                     .physical_available_kb = 9,
                     .process_count = 10,
                     .thread_count = 11};
  // Only the GDI and USER counts print "unknown" for 0.
  EXPECT_EQ(format_resource_probe("episode_start", "error_code=ble_timeout attempt=1", c),
            "resource_probe reason=episode_start error_code=ble_timeout attempt=1 process_handles=0 gdi=unknown "
            "user=3 private_kb=1 working_set_kb=2 system_handles=4 nonpaged_kb=5 paged_kb=6 commit_kb=7 "
            "commit_limit_kb=18446744073709551615 physical_available_kb=9 process_count=10 thread_count=11");
}

TEST(ResourceProbeTest, ReadsTheProcCounters) {
  FakeProc proc;
  proc.write("self/fd/0", "");
  proc.write("self/fd/1", "");
  proc.write("self/fd/7", "");
  proc.write("self/status", "Name:\tquelto\nVmData:\t   20480 kB\nVmRSS:\t    9000 kB\nThreads:\t12\n");
  // Only the first field of file-nr becomes system_handles.
  proc.write("sys/fs/file-nr", "4128\t0\t9223372036854775807\n");
  proc.write("meminfo",
             "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\nSlab:             300000 kB\n"
             "CommitLimit:    12000000 kB\nCommitted_AS:    6000000 kB\n");
  // thread_count comes from the number after the slash in loadavg, 731, not from the Threads line
  // in status.
  proc.write("loadavg", "0.10 0.20 0.30 2/731 4242\n");
  proc.mkdir("1");
  proc.mkdir("42");
  proc.mkdir("sys/x");  // not a process
  // process_count comes out as 3: the numbered entries 1, 42 and 123 count whether directory or
  // file, while self, sys, meminfo and loadavg do not.
  proc.write("123", "");  // a numbered entry counts like the kernel's

  const ResourceCounters c = read_resource_counters(proc.root());
  EXPECT_EQ(c.process_handles, 3u);
  // GDI and USER read as 0 from this tree, which the formatter prints as unknown.
  EXPECT_EQ(c.gdi, 0u);
  EXPECT_EQ(c.user, 0u);
  EXPECT_EQ(c.private_kb, 20480u);
  EXPECT_EQ(c.working_set_kb, 9000u);
  EXPECT_EQ(c.system_handles, 4128u);
  EXPECT_EQ(c.nonpaged_kb, 300000u);
  // Nothing in this tree fills paged_kb, so it stays empty even though Slab fills nonpaged_kb.
  EXPECT_EQ(c.paged_kb, std::nullopt);
  EXPECT_EQ(c.commit_kb, 6000000u);
  EXPECT_EQ(c.commit_limit_kb, 12000000u);
  EXPECT_EQ(c.physical_available_kb, 8000000u);
  EXPECT_EQ(c.process_count, 3u);
  EXPECT_EQ(c.thread_count, 731u);
}

TEST(ResourceProbeTest, EachFailedQueryLeavesOnlyItsOwnValuesUnknown) {
  FakeProc proc;
  // The unparsable Committed_AS leaves commit_kb unknown, while MemAvailable in the same file is
  // still read as 77.
  proc.write("meminfo", "MemAvailable: 77 kB\nCommitted_AS: garbage\n");
  const std::string line = format_resource_probe("radio_enumerate_failed", "", read_resource_counters(proc.root()));
  // process_handles and process_count are 0, not unknown, because self/fd exists but is empty and
  // the root holds no numbered entries.
  EXPECT_EQ(line,
            "resource_probe reason=radio_enumerate_failed process_handles=0 gdi=unknown user=unknown "
            "private_kb=unknown working_set_kb=unknown system_handles=unknown nonpaged_kb=unknown paged_kb=unknown "
            "commit_kb=unknown commit_limit_kb=unknown physical_available_kb=77 process_count=0 "
            "thread_count=unknown");
  // A root that does not exist leaves every counter unknown, including the two that were 0 just
  // above.
  EXPECT_EQ(format_resource_probe("x", "", read_resource_counters(proc.root() / "missing")),
            all_unknown("resource_probe reason=x"));
}

TEST(ResourceProbeTest, ThisProcessHasItsCounters) {
  const ResourceCounters c = read_resource_counters();
  // value_or(0) turns a missing counter into a failure of these comparisons.
  EXPECT_GT(c.process_handles.value_or(0), 2u);
  EXPECT_GT(c.working_set_kb.value_or(0), 0u);
  EXPECT_GE(c.process_count.value_or(0), 1u);
  const std::string line = collect_process_resource_snapshot("worker_start", "checkpoint=ble_worker");
  // rfind from position 0 returning 0 means the line starts with this prefix.
  EXPECT_EQ(line.rfind("resource_probe reason=worker_start checkpoint=ble_worker process_handles=", 0), 0u) << line;
  EXPECT_NE(line.find(" gdi=unknown user=unknown private_kb="), std::string::npos) << line;
}

}  // namespace
}  // namespace quelto::windows
