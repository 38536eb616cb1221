#include "shell/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quelto::shell {
namespace {

TEST(MainLoopTest, RunsPostedTasksInOrderOnTheMainThreadUntilExit) {
  base::RealClock clock;
  MainLoop loop(clock);
  std::vector<int> order;
  std::thread::id ran_on;
  loop.post([&] { order.push_back(1); });  // before the loop starts: waits for it
  std::atomic<bool> started = false;
  int code = -1;
  std::thread main([&] {
    loop.begin();
    started = true;
    code = loop.run_until_exit();
    loop.finish();
  });
  while (!started) std::this_thread::yield();
  const int answer = loop.call([&] {
    ran_on = std::this_thread::get_id();
    order.push_back(2);
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ran_on, main.get_id());
  loop.request_exit(7);
  loop.request_exit(9);  // the first request's code counts
  main.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(loop.post([] {}));  // ended: dropped
  EXPECT_EQ(loop.call([] { return 5; }), 5);  // no loop: runs right here
}

TEST(MainLoopTest, CallFromTheMainThreadItselfDoesNotDeadlock) {
  base::RealClock clock;
  MainLoop loop(clock);
  int result = 0;
  std::thread main([&] {
    loop.begin();
    loop.post([&] {
      EXPECT_TRUE(loop.is_main_thread());
      result = loop.call([] { return 3; });
      loop.request_exit(0);
    });
    loop.run_until_exit();
    loop.finish();
  });
  main.join();
  EXPECT_EQ(result, 3);
}

TEST(MainLoopTest, TasksLeftAtTheEndStillRunSoNoCallerIsStranded) {
  base::RealClock clock;
  MainLoop loop(clock);
  loop.begin();  // this thread is the main thread
  int ran = 0;
  loop.request_exit(1);
  loop.post([&] { ++ran; });  // after the request: runs when the loop finishes
  EXPECT_EQ(loop.run_until_exit(), 1);
  EXPECT_EQ(ran, 0);
  loop.finish();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quelto::shell
