// The system's request to end the session at any moment of start-up, and through the script
// that runs the application beside its component server (scripts/launch, what scripts/run
// runs once it has built).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr std::string_view kProcessExit = "app_lifecycle event=process_exit phase=completed terminal_result=passed";

std::string session_end_request_line(std::string_view signal) {
  return "app_exit session_end_signal phase=completed terminal_result=passed reason=session_end_requested signal=" +
         std::string(signal);
}

bool is_cleanup_outcome(const std::string& m) {
  static const std::regex re(
      "app_exit platform_shutdown phase=completed terminal_result=passed reason=session_cleanup_acked "
      "elapsed_ms=\\d+");
  return std::regex_match(m, re);
}

// Whether `pid` holds SIGTERM and SIGHUP back (its status in /proc), which the program does
// from its first line on. Before that, as for any program, the default action ends it.
bool holds_session_end_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const auto bit = [](int s) { return 1ULL << (s - 1); };
    return (mask & bit(SIGTERM)) != 0 && (mask & bit(SIGHUP)) != 0;
  }
  return false;
}

// Polled closely: the early points of the spread come right after the program's first line.
bool wait_until_held(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!holds_session_end_signals(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Run {
  int signal = 0;
  const char* name = "";
  int delay_ms = 0;
};

struct Outcome {
  bool held = false;
  std::optional<int> status;
  std::vector<std::string> messages;
  std::string stderr_text;
};

// One start, the signal `delay_ms` after the program holds its signals back.
Outcome end_during_start_up(const Run& run) {
  Session session;
  Process app(session);
  Outcome out;
  out.held = app.started() && wait_until_held(app.pid());
  if (!out.held) return out;
  std::this_thread::sleep_for(std::chrono::milliseconds(run.delay_ms));
  ::kill(app.pid(), run.signal);
  out.status = app.wait_exit();
  out.messages = app.messages();
  out.stderr_text = app.stderr_text();
  return out;
}

// Every run ends as an exit from the tray does, whatever point of start-up the signal met:
// status 0, the request, setup's completion, the shutdown's outcome and the process's exit,
// each once and in that order (the request is taken before setup completes or after).
void expect_ended_through_the_shutdown(const Run& run, const Outcome& out) {
  SCOPED_TRACE(std::string(run.name) + " after " + std::to_string(run.delay_ms) + " ms");
  ASSERT_TRUE(out.held);
  ASSERT_EQ(out.status, std::optional<int>(0)) << out.stderr_text;
  const auto& m = out.messages;
  const auto index = [&](const std::function<bool(const std::string&)>& p) {
    auto it = std::find_if(m.begin(), m.end(), p);
    return it == m.end() ? -1 : static_cast<int>(it - m.begin());
  };
  const auto count = [&](const std::function<bool(const std::string&)>& p) { return std::count_if(m.begin(), m.end(), p); };
  const auto is = [](std::string_view text) { return [text](const std::string& l) { return l == text; }; };
  const std::string requested = session_end_request_line(run.name);
  EXPECT_EQ(count(is(requested)), 1);
  EXPECT_EQ(count(is(kSetupCompleted)), 1);
  EXPECT_EQ(count(is_cleanup_outcome), 1);
  EXPECT_EQ(count(is(kProcessExit)), 1);
  EXPECT_LT(index(is(requested)), index(is_cleanup_outcome));
  EXPECT_LT(index(is(kSetupCompleted)), index(is_cleanup_outcome));
  EXPECT_LT(index(is_cleanup_outcome), index(is(kProcessExit)));
}

// The runs go in parallel, a few at a time, so the spread costs little time.
void run_spread(const std::vector<Run>& runs) {
  constexpr std::size_t kAtOnce = 6;
  for (std::size_t first = 0; first < runs.size(); first += kAtOnce) {
    std::vector<std::future<Outcome>> going;
    const std::size_t end = std::min(runs.size(), first + kAtOnce);
    for (std::size_t i = first; i < end; ++i) {
      going.push_back(std::async(std::launch::async, [run = runs[i]] { return end_during_start_up(run); }));
    }
    for (std::size_t i = first; i < end; ++i) expect_ended_through_the_shutdown(runs[i], going[i - first].get());
  }
}

std::vector<Run> spread(int signal, const char* name, const std::vector<int>& delays_ms) {
  std::vector<Run> runs;
  for (int d : delays_ms) runs.push_back(Run{signal, name, d});
  return runs;
}

// From the first line of the program to well after setup: before the log exists, while the
// single-instance guard, the shell and setup are made, and once the loop runs.
TEST(SessionEndDuringStartUp, ThirtySigtermsAtSpreadPointsEachEndThroughTheShutdown) {
  run_spread(spread(SIGTERM, "SIGTERM",
                    {0, 1, 2, 3, 4, 5, 7, 9, 11, 14, 17, 20, 24, 28, 33, 38, 44, 50, 60, 70,
                     80, 95, 110, 130, 150, 180, 220, 270, 350, 500}));
}

// A closed terminal ends the program the same way.
TEST(SessionEndDuringStartUp, SighupAtSpreadPointsEndsThroughTheShutdown) {
  run_spread(spread(SIGHUP, "SIGHUP", {0, 3, 10, 25, 50, 90, 150, 300}));
}

// --- scripts/launch ------------------------------------------------------------------------

struct ScriptCase {
  int signal;
  const char* name;
};

class LaunchScript : public ::testing::TestWithParam<ScriptCase> {};

// The signal to the script reaches the application, which ends through its shutdown; the
// script waits for it, stops the component server and exits with its status, and nothing
// it started is left.
TEST_P(LaunchScript, ForwardsTheSignalAndLeavesNothingBehind) {
  const ScriptCase c = GetParam();
  Session session;
  GroupLeader script(session, "/bin/bash", {std::string(QUELTO_SOURCE_DIR) + "/scripts/launch", QUELTO_BUILD_DIR},
                     session.fresh_path("control", ".sock"));
  ASSERT_TRUE(script.started());
  long app_pid = 0;
  ASSERT_TRUE(quelto::testing::eventually([&] {
    for (const LogLine& l : session.log_lines()) {
      if (l.message == kSetupCompleted) app_pid = l.pid;
    }
    return app_pid != 0;
  })) << script.stderr_text();

  ASSERT_EQ(::kill(script.pid(), c.signal), 0);
  ASSERT_EQ(script.wait_exit(), std::optional<int>(0)) << script.stderr_text();
  EXPECT_TRUE(quelto::testing::eventually([&] { return !script.group_alive(); }));

  std::vector<std::string> m;
  for (const LogLine& l : session.log_lines()) {
    if (l.pid == app_pid) m.push_back(l.message);
  }
  EXPECT_EQ(std::count(m.begin(), m.end(), session_end_request_line(c.name)), 1);
  EXPECT_EQ(std::count_if(m.begin(), m.end(), is_cleanup_outcome), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), std::string(kProcessExit)), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, LaunchScript,
                         ::testing::Values(ScriptCase{SIGTERM, "SIGTERM"}, ScriptCase{SIGINT, "SIGINT"},
                                           ScriptCase{SIGHUP, "SIGHUP"}, ScriptCase{SIGQUIT, "SIGQUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelto::blackbox
