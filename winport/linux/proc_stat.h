#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelto::winport::linux_proc {

// What /proc/<pid>/stat says of a process: its state letter, parent and start time (clock
// ticks since boot).
struct ProcStat {
  char state = 0;
  std::uint32_t parent = 0;
  std::uint64_t start_ticks = 0;
};

// Parses one stat line. The command name may hold anything, blanks and parentheses too: the
// fields follow its last closing parenthesis.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Reads /proc/<pid>/stat; none when the process is gone, even if it goes while being read.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

// The boot time in seconds since 1970 as /proc/stat's "btime" gives it now. The kernel
// derives it from the wall clock, so it moves whenever the clock is set.
std::optional<std::uint64_t> boot_time();

// The process's start as a file time: what GetProcessTimes gives as its creation time. It is
// its start in clock ticks after the boot time as the first process of this boot read it
// (kept under the boot's id in /tmp/quelto-<uid>; this process's own first read when that
// folder cannot be used), so that a clock set later (a time sync stepping it) moves no
// creation time, and every process gives one process the same, as on Windows. None when the
// process is gone.
std::optional<std::uint64_t> creation_file_time(std::uint32_t pid);

#if QUELTO_TEST_HOOKS
// While alive, /proc/stat's boot time reads `seconds` later, as after the wall clock was set
// forward by that much. Process-wide; test builds only.
class BootTimeShiftForTests {
 public:
  explicit BootTimeShiftForTests(std::int64_t seconds);
  ~BootTimeShiftForTests();
  BootTimeShiftForTests(const BootTimeShiftForTests&) = delete;
  BootTimeShiftForTests& operator=(const BootTimeShiftForTests&) = delete;

 private:
  std::int64_t before_;
};
#endif

// A zombie or dead entry no longer counts as a running process.
inline bool alive(const ProcStat& st) { return st.state != 'Z' && st.state != 'X'; }

}  // namespace quelto::winport::linux_proc
