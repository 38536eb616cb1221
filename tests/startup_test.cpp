// Start-up from outside: one instance per session, and the Windows version gate.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr std::string_view kAlreadyRunning =
    "app_lifecycle event=single_instance phase=completed terminal_result=failed error_domain=process "
    "error_code=already_running reason=existing_instance retryable=false";
constexpr std::string_view kAlreadyRunningText = "Quelto 已在运行：单实例守卫阻止了第二个实例启动";
constexpr std::string_view kVersionRefused =
    "app_lifecycle event=compatibility_check phase=completed terminal_result=failed error_domain=windows "
    "error_code=unsupported_version reason=os_requirement_not_met retryable=false";

std::string version_scenario(std::string_view version) {
  return Json{{"system", {{"windowsVersion", version}}}}.dump();
}

std::string unsupported_text(std::string_view current) {
  return "当前 Windows 版本 " + std::string(current) +
         " 不受支持；ziz Quelto 需要 Windows 10 1809（10.0.17763）或更高版本";
}

bool has(const std::vector<std::string>& v, std::string_view item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}

// --- Single instance ---------------------------------------------------------------------

TEST(SingleInstance, ASecondStartLeavesTheFirstAlone) {
  Session session;
  Process first(session);
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();

  Process second(session);
  ASSERT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_TRUE(has(second.messages(), kAlreadyRunning));
  EXPECT_FALSE(has(second.messages(), kSetupStarted));
  EXPECT_TRUE(has(second.stderr_lines(), kAlreadyRunningText)) << second.stderr_text();

  // The first one still serves and still owns the shell endpoint.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.control(Json{{"op", "shell.windows"}}).value("ok", false), true);
  EXPECT_EQ(first.invoke("plugin:app|version").status, 200);
  EXPECT_EQ(first.endpoint()->pid, first.pid());
  EXPECT_FALSE(has(first.messages(), kAlreadyRunning));

  EXPECT_EQ(first.quit_from_tray(), 0);

  // The guard went with the process: the next start runs normally.
  Process third(session);
  ASSERT_TRUE(third.wait_ready()) << third.stderr_text();
  EXPECT_TRUE(has(third.messages(), kGuardPassed));
  EXPECT_EQ(third.quit_from_tray(), 0);
}

// The control socket the README shows is one path for every start: a second start with it
// is refused by the guard exactly as one without it, and the socket stays the first one's.
TEST(SingleInstance, ASecondStartIsRefusedAlikeWhateverControlSocketItNames) {
  Session session;
  Process first(session);
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();

  struct Case {
    const char* what;
    std::string control;
  };
  const fs::path unused = session.fresh_path("control", ".sock");
  const Case cases[] = {
      {"none", ""},
      {"the running instance's", first.control_socket().string()},
      {"a path of its own", unused.string()},
  };
  std::optional<std::vector<std::string>> without_socket;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Process second(session, LaunchOptions::with_env("QUELTO_SIM_CONTROL", c.control));
    ASSERT_EQ(second.wait_exit(), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_lines(), std::vector<std::string>{std::string(kAlreadyRunningText)});
    const auto messages = second.messages();
    EXPECT_TRUE(has(messages, kAlreadyRunning));
    EXPECT_FALSE(has(messages, kGuardPassed));
    if (!without_socket) without_socket = messages;
    EXPECT_EQ(messages, *without_socket);
  }
  EXPECT_FALSE(fs::exists(unused));

  // The first still serves its socket and runs on.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.control(Json{{"op", "shell.windows"}}).value("ok", false), true);
  EXPECT_EQ(first.quit_from_tray(), 0);
}

TEST(SingleInstance, AnotherSessionRunsItsOwn) {
  Session one;
  Session other;
  Process a(one);
  Process b(other);
  ASSERT_TRUE(a.wait_ready()) << a.stderr_text();
  ASSERT_TRUE(b.wait_ready()) << b.stderr_text();
  EXPECT_EQ(a.quit_from_tray(), 0);
  EXPECT_EQ(b.quit_from_tray(), 0);
}

// --- Version gate ------------------------------------------------------------------------

class RefusedVersion : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedVersion, EndsCleanlyWithoutTakingTheGuard) {
  Session session;
  const std::string version = GetParam();
  Process old(session, LaunchOptions::with_scenario(version_scenario(version)));
  ASSERT_EQ(old.wait_exit(), 0) << old.stderr_text();

  const auto messages = old.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1], kVersionRefused);
  EXPECT_FALSE(has(messages, kGuardPassed));
  EXPECT_FALSE(has(messages, kSetupStarted));

  // The message box (recorded on standard error by the simulation), then the display text.
  const auto err = old.stderr_lines();
  EXPECT_TRUE(has(err, unsupported_text(version))) << old.stderr_text();
  EXPECT_NE(old.stderr_text().find(unsupported_text(version) +
                                   "\r\n\r\nQuelto requires Windows 10 1809 (build 17763) or later."),
            std::string::npos)
      << old.stderr_text();
  EXPECT_FALSE(fs::exists(session.endpoint_path()));

  // No guard was taken: a supported start right after runs as the only instance.
  Process next(session);
  ASSERT_TRUE(next.wait_ready()) << next.stderr_text();
  EXPECT_FALSE(has(next.messages(), kAlreadyRunning));
  EXPECT_EQ(next.quit_from_tray(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gate, RefusedVersion,
                         ::testing::Values("6.3.9600", "10.0.17762", "9.9.99999"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return "v" + name;
                         });

// The gate comes before the guard: an old Windows is told so even while an instance runs.
TEST(VersionGate, IsCheckedBeforeTheGuard) {
  Session session;
  Process running(session);
  ASSERT_TRUE(running.wait_ready()) << running.stderr_text();
  Process old(session, LaunchOptions::with_scenario(version_scenario("6.3.9600")));
  ASSERT_EQ(old.wait_exit(), 0);
  EXPECT_TRUE(has(old.messages(), kVersionRefused));
  EXPECT_FALSE(has(old.messages(), kAlreadyRunning));
  EXPECT_EQ(running.quit_from_tray(), 0);
}

class AcceptedVersion : public ::testing::TestWithParam<const char*> {};

TEST_P(AcceptedVersion, Starts) {
  Session session;
  Process app(session, LaunchOptions::with_scenario(version_scenario(GetParam())));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  EXPECT_FALSE(has(app.messages(), kVersionRefused));
  EXPECT_TRUE(has(app.messages(), kGuardPassed));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gate, AcceptedVersion, ::testing::Values("10.0.17763", "10.1.0", "10.1.17000", "11.0.0"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return "v" + name;
                         });

}  // namespace
}  // namespace quelto::blackbox
