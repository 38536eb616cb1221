// The session-end watch. Signal dispositions belong to the whole process, so the watch runs
// in the test child.

#include "winport/session_end.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "winport/tests/test_support.h"

namespace quelto::winport {
namespace {

using test_support::ChildProcess;

// Without the watch the signal ends the process, as the fault looked from outside.
TEST(SessionEndWatch, WithoutTheWatchSigtermEndsTheProcess) {
  ChildProcess idle({"idle"});
  ASSERT_TRUE(idle.started());
  idle.signal(SIGTERM);
  EXPECT_EQ(idle.wait(), 128 + SIGTERM);
}

TEST(SessionEndWatch, EachSignalBecomesARequestAndTheProcessGoesOn) {
  ChildProcess child({"watch-session-end"});
  ASSERT_TRUE(child.started());
  // One watch per process: the second is refused with ERROR_ALREADY_EXISTS.
  ASSERT_EQ(child.read_line(), "again 183");
  ASSERT_EQ(child.read_line(), "watching");

  struct Case {
    int signal;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"},
                       Case{SIGQUIT, "SIGQUIT"}, Case{SIGTERM, "SIGTERM"}}) {
    child.signal(c.signal);
    EXPECT_EQ(child.read_line(), std::string("requested ") + c.name);
  }
  // Still running, its blocking read of standard input not broken by the signals.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

// Signals that come while the program holds them back (from its first line, in every
// thread it starts), before the watch runs, are neither fatal nor lost: the watch takes each
// one as soon as it runs.
TEST(SessionEndWatch, SignalsHeldBackBeforeTheWatchAreTakenByIt) {
  ChildProcess child({"held-watch-session-end"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.read_line(), "held");
  for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) child.signal(s);
  child.write_line("watch");
  // The held-back requests may come before the watch has said it watches.
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(child.read_line());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"again 183", "requested SIGHUP", "requested SIGINT", "requested SIGQUIT",
                                             "requested SIGTERM", "watching"}));
  child.signal(SIGTERM);
  EXPECT_EQ(child.read_line(), "requested SIGTERM");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace quelto::winport
