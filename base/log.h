#pragma once
// The diagnostic log: one append-only text file per user into which every part of the
// program writes one line per event, prefixed with the UTC time, the process id and the
// build identification. Writing never fails visibly: when the file cannot be opened or
// written, lines are dropped without a word.
//
// Where the file is: the default path given at start-up, unless QUELTO_GATT_LOG names the
// file instead. The path, the build values and the open file are each decided once per
// process; the first decision stays. A line written before init_diagnostic_log decides the
// file from QUELTO_GATT_LOG alone, and that decision is final.
//
// Lines of one process never interleave; lines of helper processes sharing the file do
// not either, since each line is one append of the whole text.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace quelto::base {

// Names the log file instead of the default path when set.
inline constexpr const char* kDiagnosticLogOverrideVariable = "QUELTO_GATT_LOG";

// $LOCALAPPDATA, else the per-user temporary folder, joined with
// Quelto/Logs/quelto-diagnostic.log. Empty when neither folder can be had (the log then
// has no default, only the override).
std::filesystem::path default_diagnostic_log_path(const EnvLookup& env = process_env);

// `t` as YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, milliseconds truncated; a time before 1970 gives
// the epoch itself.
std::string format_utc_timestamp(Clock::WallTime t);

// One log with its own state. The program uses a single process-wide instance through the
// free functions below; tests build their own with a fake environment and a ManualClock.
class DiagnosticLog {
 public:
  // `clock` null: the process-wide default clock, looked up at each line.
  DiagnosticLog(EnvLookup env, Clock* clock);
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // Chooses the path (the override or `default_path`), creates its folder (0700, with
  // every missing ancestor), keeps the path and `info` unless already kept, and opens the
  // file unless that was decided before. True exactly when the folder is there and the
  // file is open. A folder that cannot be made leaves the file undecided: the next line
  // tries the kept path once more.
  bool init(const std::filesystem::path& default_path, BuildInfo info);

  // Writes one line: time, pid, the five build values, then `message`. A message starting
  // with "map_" is followed by " mapping_source=" and the calling thread's full name (or
  // "unknown"). Control characters inside the message are written as \n, \r and \xNN
  // escapes, so every call gives exactly one line.
  void line(std::string message);

  // The trace line of a packet to or from a remote: time, pid, ver and build, then
  // "component=gatt event=packet direction=<d> byte_count=<n> preview=[<first 24 bytes
  // as upper-case hex, space-separated>]". Direction "A" (audio) writes nothing and never
  // opens the file.
  void gatt_packet_line(std::string_view direction, std::span<const std::uint8_t> packet);

  // The folder that holds the log file (the kept path, else the override); "." for a bare
  // file name; nullopt when there is no path or it has no folder. Not checked on disk.
  std::optional<std::filesystem::path> directory() const;
  // The log file (the kept path, else the override); nullopt when there is none. Not
  // checked on disk.
  std::optional<std::filesystem::path> file() const;

  // The current time of this log's clock in the line's timestamp form.
  std::string timestamp() const;

 private:
  enum class FileState { undecided, open, none };

  Clock& clock() const;
  std::optional<std::filesystem::path> path_or_override_locked() const;
  void open_file_locked();
  void write_line(std::string_view body, bool full_build_prefix);

  EnvLookup env_;
  Clock* clock_;
  mutable std::mutex m_;
  std::optional<std::filesystem::path> path_;
  std::optional<BuildInfo> build_;
  FileState state_ = FileState::undecided;
  UniqueFd fd_;
};

// The process-wide log (never destroyed, so lines written late at exit are safe).
bool init_diagnostic_log(const std::filesystem::path& default_path, BuildInfo info);
void diag_log_line(std::string message);
void write_gatt_packet_log_line(std::string_view direction, std::span<const std::uint8_t> packet);
std::optional<std::filesystem::path> diagnostic_log_directory();
std::optional<std::filesystem::path> diagnostic_log_file();
std::string format_diagnostic_timestamp();

// A boolean as log lines and records write it.
inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace quelto::base
