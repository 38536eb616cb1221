#include "test-support/joining_thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace quelto::testing {
namespace {

using namespace std::chrono_literals;

// A thread that its releases cannot end within the patience ends the binary, naming itself.
// Its release lets it go only at the 100th call: release_and_join calls it at most once per
// 10 ms step before the 50 ms patience is over, so with the binary ended in time that call
// never comes; were the binary not ended, the thread would end there and the test fail
// instead of hanging.
TEST(JoiningThreadDeathTest, AThreadItsReleasesCannotEndEndsTheBinary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> gate;
        int releases = 0;
        JoiningThread stuck([opened = gate.get_future()] { opened.wait(); },
                            [&gate, &releases] {
                              if (++releases == 100) gate.set_value();
                            });
        stuck.set_patience(50ms);
        stuck.release_and_join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "AThreadItsReleasesCannotEndEndsTheBinary: FAILED: the test thread .* did not end within the patience although "
      "released");
}

}  // namespace
}  // namespace quelto::testing
