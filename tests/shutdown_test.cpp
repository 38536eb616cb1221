// The ways out: the tray's quit item, the graceful-exit event another process sets, and the
// system's request to end the session (SIGTERM; SIGINT or SIGQUIT from a terminal's Ctrl-C or
// Ctrl-\; SIGHUP when that terminal closes).

#include <gtest/gtest.h>

#include <signal.h>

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

// --- What an exit leaves behind ------------------------------------------------------------

// Every socket under `folder`, recursively.
std::vector<fs::path> sockets_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_socket(ec)) found.push_back(it->path());
  }
  return found;
}

struct ExitCase {
  const char* name;
  std::function<std::optional<int>(Process&)> leave;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class OrderlyExit : public ::testing::TestWithParam<ExitCase> {};

// Whichever way it leaves, a run takes back its endpoint file, its control socket and the
// sockets of the named events it listens for.
TEST_P(OrderlyExit, LeavesNoEndpointFileNorSocketOfItsOwn) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(app.wait_for_message(kListening));
  ASSERT_TRUE(fs::exists(session.endpoint_path()));
  ASSERT_TRUE(fs::exists(app.control_socket()));
  ASSERT_FALSE(sockets_under(session.runtime()).empty());

  ASSERT_EQ(GetParam().leave(app), 0) << app.stderr_text();
  EXPECT_FALSE(fs::exists(session.endpoint_path()));
  EXPECT_FALSE(fs::exists(app.control_socket()));
  EXPECT_EQ(sockets_under(session.runtime()), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OrderlyExit,
    ::testing::Values(ExitCase{"tray_quit", [](Process& app) { return app.quit_from_tray(); }},
                      ExitCase{"graceful_exit_event",
                               [](Process& app) {
                                 app.control(Json{{"op", "event.set"}, {"name", kGracefulExitEvent}});
                                 return app.wait_exit();
                               }},
                      ExitCase{"sigterm",
                               [](Process& app) {
                                 ::kill(app.pid(), SIGTERM);
                                 return app.wait_exit();
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Session end ---------------------------------------------------------------------------

struct SignalCase {
  int signal;
  const char* name;
};

std::string session_end_line(std::string_view signal) {
  return "app_exit session_end_signal phase=completed terminal_result=passed reason=session_end_requested signal=" +
         std::string(signal);
}

bool is_session_end(const std::string& m) { return m.starts_with("app_exit session_end_signal "); }

class SessionEndSignal : public ::testing::TestWithParam<SignalCase> {};

// The signal ends the run as the tray's quit does: the live remote session is ended, every
// exit line is written, the status is 0; more signals while it shuts down change nothing.
TEST_P(SessionEndSignal, EndsALiveSessionThroughTheShutdownOnce) {
  const SignalCase c = GetParam();
  Session session;
  save_selected_remote(session, default_remote_id());
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));

  ASSERT_EQ(::kill(app.pid(), c.signal), 0);
  ASSERT_TRUE(app.wait_for_message(session_end_line(c.name))) << app.stderr_text();
  // The run is still there (a zombie at worst, never reaped before wait_exit), so these
  // reach it, during the shutdown or right after it.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(app.pid(), SIGINT), 0);
  ASSERT_EQ(app.wait_exit(), 0) << app.stderr_text();

  const auto m = app.messages();
  EXPECT_EQ(count_if(m, is_session_end), 1u);
  EXPECT_EQ(count_if(m, is_outcome), 1u);
  EXPECT_EQ(count_if(m, equals(kAlreadyShutdown)), 0u);
  const std::string requested = session_end_line(c.name);
  const std::vector<std::function<bool(const std::string&)>> in_order = {
      equals(requested),
      [](const std::string& l) { return l.starts_with("app_exit ble_session_shutdown phase=requested timeout_ms="); },
      [](const std::string& l) {
        return l.starts_with(
            "app_exit ble_session_shutdown phase=completed terminal_result=passed error_code=none elapsed_ms=");
      },
      is_outcome,
      equals("app_lifecycle event=process_exit phase=completed terminal_result=passed"),
  };
  std::ptrdiff_t previous = -1;
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    const auto at = index_of(m, in_order[i]);
    EXPECT_GT(at, previous) << "exit line " << i << " missing or out of order";
    previous = std::max(previous, at);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionEndSignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}, SignalCase{SIGQUIT, "SIGQUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two signals at once (the terminal's Ctrl-C and a kill) still make one shutdown.
TEST(SessionEndSignals, TwoSignalsAtOnceShutDownOnce) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_EQ(::kill(app.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_EQ(app.wait_exit(), 0) << app.stderr_text();
  const auto m = app.messages();
  EXPECT_EQ(count_if(m, is_session_end), 1u);
  EXPECT_EQ(count_if(m, is_outcome), 1u);
  EXPECT_EQ(count_if(m, equals(kAlreadyShutdown)), 0u);
}

// A signal after the tray's quit has begun asks again, but the shutdown has run once.
TEST(SessionEndSignals, ASignalDuringTheTraysQuitAddsNoShutdown) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The answer may be lost when the exit wins the race with it.
  app.control_until_ok(Json{{"op", "shell.menu"}, {"id", "tray-quit"}});
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_EQ(app.wait_exit(), 0) << app.stderr_text();
  const auto m = app.messages();
  EXPECT_EQ(count_if(m, is_outcome), 1u);
  EXPECT_EQ(count_if(m, equals(kAlreadyShutdown)), 0u);
}

}  // namespace
}  // namespace quelto::blackbox
