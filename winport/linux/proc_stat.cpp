#include "winport/linux/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>

#include "base/file_read.h"
#include "base/file_time.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace quelto::winport::linux_proc {

namespace {

// The stat line is short; anything longer is not one.
constexpr std::size_t kStatCap = 4096;

#if QUELTO_TEST_HOOKS
std::atomic<std::int64_t> boot_shift{0};
#endif

template <class T>
std::optional<T> decimal(std::string_view text) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcStat st;
  bool parent_seen = false;
  bool start_seen = false;
  // Field 3 (the state) is the first after the name.
  int index = 3;
  std::size_t i = close + 1;
  while (i < text.size() && index <= 22) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const std::size_t begin = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i == begin) break;
    const std::string_view field = text.substr(begin, i - begin);
    if (index == 3) st.state = field[0];
    if (index == 4) {
      const auto parent = decimal<std::uint32_t>(field);
      if (!parent) return std::nullopt;
      st.parent = *parent;
      parent_seen = true;
    }
    if (index == 22) {
      const auto ticks = decimal<std::uint64_t>(field);
      if (!ticks) return std::nullopt;
      st.start_ticks = *ticks;
      start_seen = true;
    }
    ++index;
  }
  if (!parent_seen || !start_seen) return std::nullopt;
  return st;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  const auto text = base::read_whole_file("/proc/" + std::to_string(pid) + "/stat", kStatCap);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::optional<std::uint64_t> boot_time() {
  const auto text = base::read_whole_file("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  const std::string_view all(*text);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(at, end - at);
    if (line.starts_with("btime ")) {
      auto seconds = decimal<std::uint64_t>(line.substr(6));
#if QUELTO_TEST_HOOKS
      if (seconds) *seconds += static_cast<std::uint64_t>(boot_shift.load());
#endif
      return seconds;
    }
    at = end + 1;
  }
  return std::nullopt;
}

#if QUELTO_TEST_HOOKS
BootTimeShiftForTests::BootTimeShiftForTests(std::int64_t seconds) : before_(boot_shift.exchange(seconds)) {}
BootTimeShiftForTests::~BootTimeShiftForTests() { boot_shift = before_; }
#endif

namespace {

// The kernel's id of this boot: [0-9a-f-] only, so it can name a file.
std::optional<std::string> boot_id() {
  auto text = base::read_whole_file("/proc/sys/kernel/random/boot_id", 128);
  if (!text) return std::nullopt;
  std::string id = std::move(*text);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return std::nullopt;
  }
  return id;
}

// The boot time recorded in `file`, if it holds one.
std::optional<std::uint64_t> recorded_boot_time(const std::string& file) {
  auto read = base::read_regular_file_at(AT_FDCWD, file, 64);
  if (!read) return std::nullopt;
  std::string_view text(read->bytes);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto seconds = decimal<std::uint64_t>(text);
  if (!seconds || *seconds == 0) return std::nullopt;
  return seconds;
}

// The boot time as the first process of this boot (of this user) read it, kept under the
// boot's id in the per-user folder that does not depend on the environment
// (/tmp/quelto-<uid>): every process takes the same one, however the clock was set between
// their reads. The first read publishes it whole or not at all (a link to a complete file,
// refused when another was first); none when the folder cannot be used.
std::optional<std::uint64_t> boot_time_of_this_boot() {
  const auto id = boot_id();
  if (!id) return std::nullopt;
  const auto folder = base::user_runtime_dir([](const char*) -> std::optional<std::string> { return std::nullopt; });
  if (!folder) return std::nullopt;
  const std::string file = (*folder / ("boot-time-" + *id)).string();
  if (auto known = recorded_boot_time(file)) return known;
  const auto now = boot_time();
  if (!now || *now == 0) return std::nullopt;
  // A draft of this process and call alone (a draft of an ended process with this id is
  // replaced).
  static std::atomic<unsigned> drafts{0};
  const std::string draft = file + "." + std::to_string(::getpid()) + "-" + std::to_string(drafts++) + ".draft";
  ::unlink(draft.c_str());
  {
    base::UniqueFd fd(::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::nullopt;
    const std::string text = std::to_string(*now) + "\n";
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::unlink(draft.c_str());
      return std::nullopt;
    }
  }
  const bool published = ::link(draft.c_str(), file.c_str()) == 0;
  ::unlink(draft.c_str());
  if (published) return now;
  return recorded_boot_time(file);
}

// The boot time this process takes for good: the one of this boot, else its own first read;
// later reads are not taken, a clock set since having moved them.
std::optional<std::uint64_t> first_boot_time() {
  static std::atomic<std::uint64_t> first{0};
  if (const std::uint64_t known = first.load(); known != 0) return known;
  auto chosen = boot_time_of_this_boot();
  if (!chosen) chosen = boot_time();
  if (!chosen || *chosen == 0) return std::nullopt;
  std::uint64_t expected = 0;
  return first.compare_exchange_strong(expected, *chosen) ? *chosen : expected;
}

}  // namespace

std::optional<std::uint64_t> creation_file_time(std::uint32_t pid) {
  const auto st = read_proc_stat(pid);
  if (!st) return std::nullopt;
  const auto boot = first_boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  return base::kFileTimeUnixEpoch + *boot * 10000000ULL + st->start_ticks * (10000000ULL / static_cast<std::uint64_t>(hz));
}

}  // namespace quelto::winport::linux_proc
