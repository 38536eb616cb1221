/*
 * Sends link diagnostics to the base diagnostic log or, while a LinkLogCaptureForTests exists,
 * into that capture's buffer. The global g_capture, guarded by g_capture_mutex, is the switch that
 * the capture's constructor and destructor set and clear.
 */
#include "quelto-windows/link/link_log.h"

#include <cstdio>
#include <utility>

#include "base/log.h"

namespace quelto::windows {
namespace {

// Trivially destructible, so lines written late at exit are safe.
constinit std::mutex g_capture_mutex;
constinit LinkLogCaptureForTests* g_capture = nullptr;

}  // namespace

void link_log_line(std::string line) {
  {
    std::lock_guard lock(g_capture_mutex);
    // The outer lock stays held during the push, so a capture's destructor cannot clear the
    // pointer mid-append.
    if (g_capture != nullptr) {
      std::lock_guard inner(g_capture->mutex_);
      g_capture->lines_.push_back(std::move(line));
      return;
    }
  }
  base::diag_log_line(std::move(line));
}

void print_stdout_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

LinkLogCaptureForTests::LinkLogCaptureForTests() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = this;
}

LinkLogCaptureForTests::~LinkLogCaptureForTests() {
  std::lock_guard lock(g_capture_mutex);
  // Clears the pointer only while it still names this capture, so a capture registered later stays
  // in place.
  if (g_capture == this) g_capture = nullptr;
}

std::vector<std::string> LinkLogCaptureForTests::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LinkLogCaptureForTests::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

}  // namespace quelto::windows
