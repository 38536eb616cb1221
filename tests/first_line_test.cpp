// Start-up up to the first diagnostic line, seen from outside the process.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Whole-line pattern for the first log line. It needs a UTC timestamp with milliseconds, a pid
// with no leading zero, and then fixed fields in a fixed order. regex_match must cover the entire
// text, so an extra or reordered field fails the match.
const std::regex& first_line() {
  // A function-local static, so the pattern is compiled once and shared by every test in the file.
  static const std::regex re(
      "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z pid=[1-9]\\d* ver=0\\.4\\.130 build=unknown "
      "source_revision=unknown build_channel=public-test release_tag=public-0\\.4\\.130-inapp "
      "app_lifecycle event=process_start phase=started result=passed diagnostic_schema=1 "
      "process_architecture=x86_64 windows_version=unknown windows_build=unknown$");
  return re;
}

// gtest builds a new fixture for each test, so each test gets its own Session and its own folder.
class FirstLine : public ::testing::Test {
 protected:
  // One whole run: up to the end of setup, then out through the tray.
  void run_once(LaunchOptions options) {
    Process app(session, std::move(options));
    // An ASSERT inside this void helper returns from run_once only. The calling test goes on to
    // its own checks, which then fail on a missing log.
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    // quit_from_tray yields an optional exit status. No status at all fails this check just as a
    // nonzero status does.
    EXPECT_EQ(app.quit_from_tray(), 0);
  }

  Session session;
};

TEST_F(FirstLine, GoesToTheDefaultLogUnderLocalAppData) {
  run_once(LaunchOptions::with_default_log());
  const auto lines = session.log_lines(session.default_log_path());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0].text, first_line())) << lines[0].text;
  // Masking with perms::all drops the special bits, so only the mode bits are compared: exactly
  // owner read and write, with nothing for group or others.
  EXPECT_EQ(fs::status(session.default_log_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FirstLine, ASecondRunAppends) {
  run_once(LaunchOptions::with_default_log());
  // The index where the second run's lines must begin. For example, if the first run wrote 5
  // lines, lines[5] must be the second run's start line.
  const std::size_t after_first = session.log_lines(session.default_log_path()).size();
  run_once(LaunchOptions::with_default_log());
  const auto lines = session.log_lines(session.default_log_path());
  ASSERT_GT(lines.size(), after_first);
  EXPECT_TRUE(std::regex_match(lines[0].text, first_line())) << lines[0].text;
  EXPECT_TRUE(std::regex_match(lines[after_first].text, first_line())) << lines[after_first].text;
  // Different pids show that a separate process wrote the second start line.
  EXPECT_NE(lines[0].pid, lines[after_first].pid);
}

TEST_F(FirstLine, GoesToTheOverrideInstead) {
  run_once({});
  // With no file given, log_lines reads session.log_path().
  const auto lines = session.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0].text, first_line())) << lines[0].text;
  EXPECT_FALSE(fs::exists(session.default_log_path()));
}

TEST_F(FirstLine, AnUnusableLogLocationStillStartsCleanly) {
  // A plain file named blocker means no folder can be created under that name, so the log path
  // given below can never be opened.
  std::ofstream(session.dir() / "blocker") << "a file where a folder should be";
  Process app(session,
              LaunchOptions::with_env("QUELTO_GATT_LOG", (session.dir() / "blocker" / "Logs" / "trace.log").string()));
  // No log to watch: the shell serving its main window and the tray answering show the run is up.
  ASSERT_TRUE(app.endpoint()) << app.stderr_text();
  EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
  // The failed log location must not fall back to the default log.
  EXPECT_FALSE(fs::exists(session.default_log_path()));
}

}  // namespace
}  // namespace quelto::blackbox
