#pragma once
// The resource probe: one log-ready line with the process's and the system's resource
// counters, written at moments worth correlating with resource use (worker start, sleep
// and wake, radio failures, failure episodes). On Windows the counters come from
// GetProcessHandleCount, GetGuiResources, GetProcessMemoryInfo and GetPerformanceInfo;
// here from the /proc counters that mean the same, and "unknown" where Linux has none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::windows {

// One value per key of the line; none prints "unknown". Sizes are KiB.
struct ResourceCounters {
  std::optional<std::uint64_t> process_handles;
  std::optional<std::uint64_t> gdi;   // 0 prints "unknown" too
  std::optional<std::uint64_t> user;  // 0 prints "unknown" too
  std::optional<std::uint64_t> private_kb;
  std::optional<std::uint64_t> working_set_kb;
  std::optional<std::uint64_t> system_handles;
  std::optional<std::uint64_t> nonpaged_kb;
  std::optional<std::uint64_t> paged_kb;
  std::optional<std::uint64_t> commit_kb;
  std::optional<std::uint64_t> commit_limit_kb;
  std::optional<std::uint64_t> physical_available_kb;
  std::optional<std::uint64_t> process_count;
  std::optional<std::uint64_t> thread_count;
};

// "resource_probe reason=<reason>", then " <detail>" when the detail is not empty, then
// " <key>=<value>" for each counter in the fixed order.
std::string format_resource_probe(std::string_view reason, std::string_view detail, const ResourceCounters& counters);

// Reads the counters below `proc_root` (the /proc tree): process handles are the open
// descriptors of self/fd; private and working set are VmData and VmRSS of self/status;
// system handles the allocated file handles of sys/fs/file-nr; non-paged pool the kernel's
// slab memory, commit charge and limit Committed_AS and CommitLimit, available physical
// memory MemAvailable (all of meminfo); processes the numbered folders; threads the
// scheduling entities of loadavg. Linux has no GDI or USER objects (0) and no paged kernel
// pool (none). Each value that cannot be read is none; the others stand.
ResourceCounters read_resource_counters(const std::filesystem::path& proc_root = "/proc");

// The probe line of this process now. Writes nothing itself: callers log it.
std::string collect_process_resource_snapshot(std::string_view reason, std::string_view detail);

}  // namespace quelto::windows
