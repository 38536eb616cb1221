/*
 * Reads process and system resource counters from proc-style files under a root folder and formats
 * them as one log line. Every counter is optional and is read on its own, so a file that is
 * missing or unreadable leaves only its own fields as none. format_resource_probe prints each
 * field in a fixed order as key=value, writing "unknown" for a missing value, and also for a zero
 * in the gdi and user fields.
 */
#include "quelto-windows/resource_probe.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "base/file_read.h"

namespace quelto::windows {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  auto text = base::read_whole_file(path);
  // Any read failure becomes none; the cause is dropped.
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so "123 kB" gives 123, while "kB" or an empty string
  // gives none.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// The number after "<key>:" in a "Key:   123 kB" listing (status, meminfo).
std::optional<std::uint64_t> listed_value(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line with no newline is still checked, and the loop then ends.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // The key must fill the start of the line and be followed directly by ':', so looking up
    // "VmRSS" does not match a line "VmRSSx: 5". The line must also be longer than the key.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return parse_u64(line);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_entries(const fs::path& dir, bool numeric_only) {
  std::error_code ec;
  // The error_code overloads are used so no exception is thrown; a failure at any step gives none
  // instead of a partial count.
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::uint64_t n = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    // With numeric_only, only names made entirely of digits count: "1234" is counted, "self" is
    // not.
    if (numeric_only && (name.empty() || !std::all_of(name.begin(), name.end(),
                                                      [](unsigned char c) { return std::isdigit(c) != 0; }))) {
      continue;
    }
    ++n;
  }
  if (ec) return std::nullopt;
  return n;
}

// The first field of sys/fs/file-nr: file handles allocated in the whole system.
std::optional<std::uint64_t> system_file_handles(const fs::path& proc) {
  auto text = read_text(proc / "sys" / "fs" / "file-nr");
  if (!text) return std::nullopt;
  std::string_view v = *text;
  // With no separator, npos makes substr take the whole text.
  const std::size_t end = v.find_first_of(" \t\n");
  return parse_u64(v.substr(0, end));
}

// The total after "/" in the fourth field of loadavg ("0.00 0.01 0.05 1/345 6789").
std::optional<std::uint64_t> system_threads(const fs::path& proc) {
  auto text = read_text(proc / "loadavg");
  if (!text) return std::nullopt;
  // With "0.00 0.01 0.05 1/345 6789" this reads 345, the digits after the first '/'.
  const std::size_t slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(slash + 1);
  return parse_u64(rest.substr(0, rest.find_first_of(" \t\n")));
}

void append_value(std::string& out, std::string_view key, std::optional<std::uint64_t> value, bool zero_unknown) {
  out += ' ';
  out += key;
  out += '=';
  // When zero_unknown is set, a value of 0 is printed as "unknown" too.
  if (!value || (zero_unknown && *value == 0)) {
    out += "unknown";
  } else {
    out += std::to_string(*value);
  }
}

}  // namespace

// An example line: "resource_probe reason=start process_handles=12 gdi=unknown user=unknown
// private_kb=...". When detail is empty, it and its space are left out.
std::string format_resource_probe(std::string_view reason, std::string_view detail, const ResourceCounters& c) {
  std::string out = "resource_probe reason=";
  out += reason;
  if (!detail.empty()) {
    out += ' ';
    out += detail;
  }
  append_value(out, "process_handles", c.process_handles, false);
  append_value(out, "gdi", c.gdi, true);
  append_value(out, "user", c.user, true);
  append_value(out, "private_kb", c.private_kb, false);
  append_value(out, "working_set_kb", c.working_set_kb, false);
  append_value(out, "system_handles", c.system_handles, false);
  append_value(out, "nonpaged_kb", c.nonpaged_kb, false);
  append_value(out, "paged_kb", c.paged_kb, false);
  append_value(out, "commit_kb", c.commit_kb, false);
  append_value(out, "commit_limit_kb", c.commit_limit_kb, false);
  append_value(out, "physical_available_kb", c.physical_available_kb, false);
  append_value(out, "process_count", c.process_count, false);
  append_value(out, "thread_count", c.thread_count, false);
  return out;
}

ResourceCounters read_resource_counters(const std::filesystem::path& proc_root) {
  ResourceCounters c;
  // The process's own counters first, then the system's, each query on its own.
  c.process_handles = count_entries(proc_root / "self" / "fd", false);
  // Zero is stored so that the formatter prints these two fields as "unknown".
  c.gdi = 0;
  c.user = 0;
  // The status file is read once and shared by both lookups; if it is missing, both fields are
  // none.
  const auto status = read_text(proc_root / "self" / "status");
  c.private_kb = listed_value(status, "VmData");
  c.working_set_kb = listed_value(status, "VmRSS");

  c.system_handles = system_file_handles(proc_root);
  const auto meminfo = read_text(proc_root / "meminfo");
  // Slab stands in for the nonpaged figure. paged_kb is not filled here and keeps the value
  // ResourceCounters starts with.
  c.nonpaged_kb = listed_value(meminfo, "Slab");
  c.commit_kb = listed_value(meminfo, "Committed_AS");
  c.commit_limit_kb = listed_value(meminfo, "CommitLimit");
  c.physical_available_kb = listed_value(meminfo, "MemAvailable");
  // Processes are counted as the all-digit entries directly under the root.
  c.process_count = count_entries(proc_root, true);
  c.thread_count = system_threads(proc_root);
  return c;
}

std::string collect_process_resource_snapshot(std::string_view reason, std::string_view detail) {
  // The counters are read at the call, using read_resource_counters' default root.
  return format_resource_probe(reason, detail, read_resource_counters());
}

}  // namespace quelto::windows
