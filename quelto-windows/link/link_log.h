#pragma once
// The diagnostic lines of the process-wide link state (guard transitions, suppressor stats)
// go through here, so tests can read them back without touching the process's log file.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::windows {

// Writes `line` to the diagnostic log, or to the capture while one is alive.
void link_log_line(std::string line);

// Writes `line` and a line feed to standard output, flushed at once, for the few lines the
// key listeners also show there.
void print_stdout_line(std::string_view line);

// While alive, link_log_line() keeps the lines here instead of logging them. One at a time;
// tests only.
class LinkLogCaptureForTests {
 public:
  LinkLogCaptureForTests();
  ~LinkLogCaptureForTests();
  LinkLogCaptureForTests(const LinkLogCaptureForTests&) = delete;
  LinkLogCaptureForTests& operator=(const LinkLogCaptureForTests&) = delete;

  std::vector<std::string> lines() const;
  // The lines so far, leaving the capture empty.
  std::vector<std::string> take();

 private:
  friend void link_log_line(std::string line);

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quelto::windows
