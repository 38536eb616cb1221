/*
 * Keeps one append-only diagnostic log file per process. A DiagnosticLog holds the path, the build
 * values and the open descriptor behind one mutex, and every line goes through write_line, which
 * opens the file on first use when init has not already decided it. init picks the path from the
 * override variable or the given default, makes its folder and keeps the path and build values
 * only the first time. Each line is escaped onto one line and prefixed with a UTC timestamp, built
 * from a days-to-date conversion, plus the pid and the build fields. The free functions at the end
 * all use one instance that is never freed.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/thread.h"
#include "base/write_all.h"

namespace quelto::base {

namespace fs = std::filesystem;

namespace {

// Only this many packet bytes are shown in a trace line; byte_count still gives the full size.
constexpr std::size_t kPreviewBytes = 24;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years, the year
// counted from 1 March so the leap day falls at its end).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, which is 719468 days earlier. Traced for z = 0: z =
  // 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, day = 1, month = 1, year = 369 +
  // 1600 + 1 = 1970, so 1970-01-01.
  z += 719468;
  // Integer division truncates toward zero, so negative days are shifted first to make the
  // division floor; days before 0000-03-01 then fall in era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days (one per 4 years, less one per century, plus one per 400 years) so
  // every year counts 365 days; yoe stays within 0 to 399, and the era's last day, doe 146096,
  // gives 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11); the 153 days of each five-month block fit
  // the 31/30 day pattern.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February, which belong to the next civil year; that is why the
  // year gets 1 added for months up to 2.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Keeps a message on one line: line breaks and other C0 controls become visible escapes;
// everything else (backslashes, non-ASCII text) passes unchanged.
void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL (0x7F) and all bytes of 0x80 and above are kept; only bytes below 0x20 are rewritten.
    // For example, a tab becomes \x09.
    if (c >= 0x20) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
}

// A path with no folder to hold it (empty, or a bare root) cannot be a log file.
bool has_containing_folder(const fs::path& path) { return !path.empty() && path.has_relative_path(); }

bool prepare_folder(const fs::path& path) {
  // An empty path or a bare root gives false, so init leaves the file undecided.
  if (!has_containing_folder(path)) return false;
  // A bare file name lives in the working folder, which needs nothing.
  return static_cast<bool>(create_private_directories(path.parent_path()));
}

}  // namespace

fs::path default_diagnostic_log_path(const EnvLookup& env) {
  // The temporary folder is used only when LOCALAPPDATA is unset; when both lookups fail, the
  // empty result is rejected later by prepare_folder.
  fs::path base;
  if (std::optional<std::string> local = env("LOCALAPPDATA")) {
    base = *local;
  } else if (Result<fs::path> temp = system_temp_dir(env)) {
    base = *temp;
  } else {
    return {};
  }
  return base / "Quelto" / "Logs" / "quelto-diagnostic.log";
}

std::string format_utc_timestamp(Clock::WallTime t) {
  std::int64_t ns = t.time_since_epoch().count();
  // Keeps the seconds, milliseconds and day count non-negative. For example, 86399 seconds into a
  // day gives 23:59:59.
  if (ns < 0) ns = 0;
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  const std::int64_t seconds = ns / kNsPerSecond;
  // The milliseconds are cut off, not rounded: 1999999 ns gives .001.
  const auto millis = static_cast<unsigned>((ns % kNsPerSecond) / 1'000'000);
  const CivilDate date = civil_from_days(seconds / 86400);
  const auto of_day = static_cast<unsigned>(seconds % 86400);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(date.year),
                date.month, date.day, of_day / 3600, of_day / 60 % 60, of_day % 60, millis);
  return buf;
}

DiagnosticLog::DiagnosticLog(EnvLookup env, Clock* clock) : env_(std::move(env)), clock_(clock) {}

DiagnosticLog::~DiagnosticLog() = default;

Clock& DiagnosticLog::clock() const { return clock_ != nullptr ? *clock_ : default_clock(); }

std::optional<fs::path> DiagnosticLog::path_or_override_locked() const {
  // The kept path wins over the variable; before init, only the variable can give a path. The
  // caller must hold m_.
  if (path_) return path_;
  if (std::optional<std::string> value = env_(kDiagnosticLogOverrideVariable)) return fs::path(*value);
  return std::nullopt;
}

void DiagnosticLog::open_file_locked() {
  // State is set to none first, so a missing path or a failed open is final and later lines return
  // at once. O_APPEND puts every write at the end of the file, even for other processes; 0600
  // applies only when the file is created.
  state_ = FileState::none;
  const std::optional<fs::path> path = path_or_override_locked();
  if (!path) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fd_.reset(fd);
  state_ = FileState::open;
}

bool DiagnosticLog::init(const fs::path& default_path, BuildInfo info) {
  fs::path path = default_path;
  // The folder is made before m_ is taken, so writers are not blocked while it is created.
  if (std::optional<std::string> value = env_(kDiagnosticLogOverrideVariable)) path = *value;
  const bool folder_ready = prepare_folder(path);

  std::lock_guard guard(m_);
  // A path kept by an earlier call stays; a later default path or a changed variable is ignored.
  if (!path_) path_ = std::move(path);
  if (!build_) build_ = std::move(info);
  if (!folder_ready) return false;
  // If a line before init already decided the file (open or none), that state stands. For example,
  // a line written with the variable unset leaves none, and init then returns false even though
  // the folder was made.
  if (state_ == FileState::undecided) open_file_locked();
  return state_ == FileState::open;
}

void DiagnosticLog::line(std::string message) {
  // The prefix check is case-sensitive. The thread name is added before escaping, so control
  // characters in it are escaped too.
  if (message.size() >= 4 && message.compare(0, 4, "map_") == 0) {
    message += " mapping_source=";
    message += current_thread_name().value_or("unknown");
  }
  std::string body;
  body.reserve(message.size());
  append_escaped(body, message);
  write_line(body, true);
}

void DiagnosticLog::gatt_packet_line(std::string_view direction, std::span<const std::uint8_t> packet) {
  // Returns before write_line, so neither the lock nor the file is touched.
  if (direction == "A") return;  // audio packets are far too many to trace
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string body = "component=gatt event=packet direction=";
  append_escaped(body, direction);
  body += " byte_count=" + std::to_string(packet.size()) + " preview=[";
  // A 30-byte packet shows byte_count=30 and 24 hex pairs; an empty packet gives preview=[].
  const std::size_t shown = std::min(packet.size(), kPreviewBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) body.push_back(' ');
    body.push_back(kHex[packet[i] >> 4]);
    body.push_back(kHex[packet[i] & 0x0F]);
  }
  body.push_back(']');
  write_line(body, false);
}

void DiagnosticLog::write_line(std::string_view body, bool full_build_prefix) {
  // Deciding the file and writing the line both happen under m_, so the lazy open runs once and
  // lines of one process never interleave.
  std::lock_guard guard(m_);
  if (state_ == FileState::undecided) open_file_locked();
  if (state_ != FileState::open) return;

  // The time is read under the lock so that the file's timestamps never go backwards.
  static const std::string kUnknown = "unknown";
  // Until build values are kept, every field prints "unknown". kUnknown is static, so the returned
  // reference is still valid after the lambda returns.
  const auto value = [this](std::string BuildInfo::*field) -> const std::string& {
    return build_ ? (*build_).*field : kUnknown;
  };
  std::string text = timestamp();
  text += " pid=" + std::to_string(::getpid());
  text += " ver=" + value(&BuildInfo::ver);
  text += " build=" + value(&BuildInfo::build);
  if (full_build_prefix) {
    text += " source_revision=" + value(&BuildInfo::source_revision);
    text += " build_channel=" + value(&BuildInfo::build_channel);
    text += " release_tag=" + value(&BuildInfo::release_tag);
  }
  // The whole line is built in one string and handed to write_all in a single call.
  text.push_back(' ');
  text += body;
  text.push_back('\n');
  (void)write_all(fd_.get(), text);  // a failed line is dropped; the next one is tried normally
}

std::optional<fs::path> DiagnosticLog::directory() const {
  std::optional<fs::path> path;
  {
    std::lock_guard guard(m_);
    path = path_or_override_locked();
  }
  // Examples: "log.txt" has an empty parent and gives "."; "/var/log/q.log" gives "/var/log"; "/"
  // has no relative part and gives nullopt.
  if (!path || !has_containing_folder(*path)) return std::nullopt;
  fs::path folder = path->parent_path();
  if (folder.empty()) return fs::path(".");
  return folder;
}

std::optional<fs::path> DiagnosticLog::file() const {
  std::lock_guard guard(m_);
  return path_or_override_locked();
}

std::string DiagnosticLog::timestamp() const { return format_utc_timestamp(clock().wall_now()); }

namespace {

DiagnosticLog& process_log() {
  // Never destroyed: threads still running at exit may log.
  static auto* log = new DiagnosticLog(process_env, nullptr);
  return *log;
}

}  // namespace

bool init_diagnostic_log(const fs::path& default_path, BuildInfo info) {
  return process_log().init(default_path, std::move(info));
}

void diag_log_line(std::string message) { process_log().line(std::move(message)); }

void write_gatt_packet_log_line(std::string_view direction, std::span<const std::uint8_t> packet) {
  process_log().gatt_packet_line(direction, packet);
}

std::optional<fs::path> diagnostic_log_directory() { return process_log().directory(); }

std::optional<fs::path> diagnostic_log_file() { return process_log().file(); }

std::string format_diagnostic_timestamp() { return process_log().timestamp(); }

}  // namespace quelto::base
