// The ways out: the tray's quit item and the graceful-exit event another process sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr const char* kGracefulExitEvent = "Local\\Quelto-GracefulExit";
constexpr std::string_view kListening =
    "app_exit graceful_exit_signal phase=completed terminal_result=passed reason=listening";
constexpr std::string_view kInstallerRequested =
    "app_exit graceful_exit_signal phase=completed terminal_result=passed reason=installer_requested_exit";
constexpr std::string_view kAlreadyShutdown =
    "app_exit platform_shutdown phase=completed terminal_result=passed reason=already_shutdown elapsed_ms=0";

bool is_outcome(const std::string& m) {
  static const std::regex re(
      "app_exit platform_shutdown phase=completed terminal_result=passed reason=session_cleanup_acked "
      "elapsed_ms=\\d+");
  return std::regex_match(m, re);
}

std::size_t count_if(const std::vector<std::string>& messages, const std::function<bool(const std::string&)>& p) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), p));
}

std::ptrdiff_t index_of(const std::vector<std::string>& messages, const std::function<bool(const std::string&)>& p) {
  auto it = std::find_if(messages.begin(), messages.end(), p);
  return it == messages.end() ? -1 : it - messages.begin();
}

auto equals(std::string_view text) {
  return [text](const std::string& m) { return m == text; };
}

// The three lines of an exit that the event started, in their order, each once.
void expect_graceful_exit_lines(const std::vector<std::string>& m) {
  const auto requested = index_of(m, equals(kInstallerRequested));
  const auto outcome = index_of(m, is_outcome);
  const auto again = index_of(m, equals(kAlreadyShutdown));
  ASSERT_GE(requested, 0);
  ASSERT_GE(outcome, 0);
  ASSERT_GE(again, 0);
  EXPECT_LT(requested, outcome);
  EXPECT_LT(outcome, again);
  EXPECT_EQ(count_if(m, equals(kInstallerRequested)), 1u);
  EXPECT_EQ(count_if(m, is_outcome), 1u);
  EXPECT_EQ(count_if(m, equals(kAlreadyShutdown)), 1u);
}

TEST(Shutdown, TrayQuitShutsDownOnce) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_EQ(app.quit_from_tray(), 0) << app.stderr_text();

  const auto m = app.messages();
  EXPECT_EQ(count_if(m, is_outcome), 1u);
  EXPECT_EQ(count_if(m, equals(kAlreadyShutdown)), 0u);
  EXPECT_EQ(count_if(m, equals(kInstallerRequested)), 0u);
}

TEST(Shutdown, GracefulExitEventFromTheControlSocket) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(app.wait_for_message(kListening));
  app.control(Json{{"op", "event.set"}, {"name", kGracefulExitEvent}});
  ASSERT_EQ(app.wait_exit(), 0) << app.stderr_text();
  expect_graceful_exit_lines(app.messages());
}

TEST(Shutdown, GracefulExitEventFromAnotherProcess) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(app.wait_for_message(kListening));
  ASSERT_EQ(run_to_end(session, QUELTO_SET_EVENT_TOOL, {kGracefulExitEvent}), 0);
  ASSERT_EQ(app.wait_exit(), 0) << app.stderr_text();
  expect_graceful_exit_lines(app.messages());
}

TEST(Shutdown, AnEventSetBeforeStartEndsTheRunRightAfterStartUp) {
  Session session;
  ASSERT_EQ(run_to_end(session, QUELTO_SET_EVENT_TOOL, {kGracefulExitEvent}), 0);
  Process app(session);
  ASSERT_EQ(app.wait_exit(), 0) << app.stderr_text();
  const auto m = app.messages();
  // Setup completes first; the listener then finds the event already set.
  const auto ready = index_of(m, equals(kSetupCompleted));
  const auto listening = index_of(m, equals(kListening));
  ASSERT_GE(ready, 0);
  ASSERT_GE(listening, 0);
  EXPECT_LT(listening, index_of(m, equals(kInstallerRequested)));
  expect_graceful_exit_lines(m);
}

// The event belongs to the session: setting it in another session ends nothing here.
TEST(Shutdown, AnEventOfAnotherSessionIsNotOurs) {
  Session session;
  Session other;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(app.wait_for_message(kListening));
  ASSERT_EQ(run_to_end(other, QUELTO_SET_EVENT_TOOL, {kGracefulExitEvent}), 0);
  // Then a tray quit: had the foreign event reached the run, it would have gone already
  // and the tray's exit would be its second shutdown.
  ASSERT_EQ(app.quit_from_tray(), 0);
  const auto m = app.messages();
  EXPECT_EQ(count_if(m, equals(kInstallerRequested)), 0u);
  EXPECT_EQ(count_if(m, equals(kAlreadyShutdown)), 0u);
}

}  // namespace
}  // namespace quelto::blackbox
