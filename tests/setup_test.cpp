// Setup seen from outside: its two lines on a good start, and a start that setup refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Only the prefix is matched, so the failed setup line may carry any fields after the trailing
// space.
constexpr std::string_view kSetupFailedPrefix =
    "app_lifecycle event=desktop_shell_setup phase=completed terminal_result=failed ";

// Gives the position of the first exact match, or -1 when absent; so if the completed line is
// missing, EXPECT_LT(started, -1) fails, because started is at least 0.
std::ptrdiff_t index_of(const std::vector<std::string>& m, std::string_view text) {
  auto it = std::find(m.begin(), m.end(), text);
  return it == m.end() ? -1 : it - m.begin();
}

TEST(Setup, LogsStartedThenCompletedOnce) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const auto m = app.messages();
  ASSERT_FALSE(m.empty());
  // rfind with position 0 returns 0 only when m[0] begins with the prefix, so the process-start
  // line must be the very first message.
  EXPECT_EQ(m[0].rfind("app_lifecycle event=process_start phase=started result=passed ", 0), 0u) << m[0];
  const auto guard = index_of(m, kGuardPassed);
  const auto started = index_of(m, kSetupStarted);
  const auto completed = index_of(m, kSetupCompleted);
  ASSERT_GE(guard, 0);
  ASSERT_GE(started, 0);
  EXPECT_LT(guard, started);
  EXPECT_LT(started, completed);
  EXPECT_EQ(std::count(m.begin(), m.end(), std::string(kSetupStarted)), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), std::string(kSetupCompleted)), 1);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

struct InvalidModules {
  const char* name;
  std::string bytes;

  // Makes gtest print the case's name rather than its raw bytes when it reports a parameter.
  friend void PrintTo(const InvalidModules& c, std::ostream* out) { *out << c.name; }
};

class InvalidFeatureModules : public ::testing::TestWithParam<InvalidModules> {};

TEST_P(InvalidFeatureModules, StopStartUpAndStayUntouched) {
  Session session;
  fs::create_directories(session.config_dir());
  const fs::path file = session.config_dir() / "feature-modules.json";
  const std::string bytes = GetParam().bytes;
  // Written before the Process starts, so the bytes are already in place when the program reads
  // its config at start-up.
  std::ofstream(file, std::ios::binary) << bytes;

  Process app(session);
  ASSERT_EQ(app.wait_exit(), 101) << app.stderr_text();
  EXPECT_NE(app.stderr_text().find("功能配置无效，原文件已保留"), std::string::npos) << app.stderr_text();

  std::ifstream in(file, std::ios::binary);
  // Reading the file back byte for byte shows the program neither rewrote nor removed it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);

  const auto m = app.messages();
  EXPECT_EQ(index_of(m, kSetupCompleted), -1);
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with(kSetupFailedPrefix); }),
            1)
      << "no failed setup line";
}

// NotJson breaks off in the middle of a literal; WrongType is valid JSON with a string value.
INSTANTIATE_TEST_SUITE_P(Setup, InvalidFeatureModules,
                         ::testing::Values(InvalidModules{"NotJson", "{ \"input_controls\": tru"},
                                           InvalidModules{"WrongType", "{\"wechat\": \"yes\"}\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelto::blackbox
