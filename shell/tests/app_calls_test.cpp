/*
 * Tests AppCalls, which holds submitted application commands until open() and then hands them to
 * the dispatcher in the order they came. The sequence is start(dispatcher), submit(), open(), and
 * optionally stop(). After stop(), held and later calls get a "shutting down" error. Without a
 * dispatcher, every call gets a "no handler" error. Record is shared by all tests: it collects
 * dispatched command names and error replies under one mutex, because the concurrent test reaches
 * it from several threads at once.
 */
#include "shell/app_calls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelto::shell {
namespace {

// What reached the dispatcher, and what the callers were answered.
struct Record {
  // Guards both vectors: submitter threads and the thread running open() can call the dispatcher
  // and reply callbacks at the same time.
  std::mutex m;
  std::vector<std::string> dispatched;
  std::vector<std::pair<std::string, std::string>> errors;  // command, error JSON

  // Records the command name and answers ok with "null", so a dispatched call never shows up in
  // errors.
  Dispatcher dispatcher() {
    return [this](Invocation call) {
      std::lock_guard lock(m);
      dispatched.push_back(call.command);
      call.reply.ok("null");
    };
  }
  // Each call comes from window "main" with empty arguments. Its reply ignores ok answers and
  // keeps only refusals with their JSON, so errors lists exactly the calls that were refused.
  Invocation call(const std::string& command) {
    return Invocation{command, "main", {}, Reply(command, [this, command](bool ok, std::string json) {
                        if (ok) return;
                        std::lock_guard lock(m);
                        errors.emplace_back(command, std::move(json));
                      })};
  }
};

TEST(AppCallsTest, HeldUntilOpenThenInTheOrderTheyCame) {
  Record r;
  AppCalls calls;
  calls.start(r.dispatcher());
  calls.submit(r.call("a"));
  calls.submit(r.call("b"));
  // A dispatcher is set, but before open() calls stay held.
  EXPECT_TRUE(r.dispatched.empty());
  EXPECT_FALSE(calls.is_open());

  // open() drains the held calls in submission order: a, then b.
  calls.open();
  EXPECT_EQ(r.dispatched, (std::vector<std::string>{"a", "b"}));
  // Once open, a call is handed over before submit() returns.
  calls.submit(r.call("c"));
  EXPECT_EQ(r.dispatched, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r.errors.empty());
}

TEST(AppCallsTest, StopAnswersHeldCallsAndRefusesLaterOnes) {
  Record r;
  AppCalls calls;
  calls.start(r.dispatcher());
  calls.submit(r.call("held"));
  // stop() answers the held call at once, and the later submit is refused the same way.
  calls.stop();
  calls.submit(r.call("late"));
  calls.open();  // too late: nothing goes out any more
  EXPECT_TRUE(r.dispatched.empty());
  // The error is a JSON string, hence the quotes inside the text.
  const std::string shutting_down = "\"the shell is shutting down\"";
  EXPECT_EQ(r.errors, (std::vector<std::pair<std::string, std::string>>{{"held", shutting_down},
                                                                          {"late", shutting_down}}));
}

TEST(AppCallsTest, WithoutADispatcherEveryCallIsAnsweredWithAnError) {
  Record r;
  AppCalls calls;
  // start() is never called: the held call is answered with the no-handler error when open()
  // drains it, and the later one is answered directly.
  calls.submit(r.call("held"));
  calls.open();
  calls.submit(r.call("direct"));
  const std::string none = "\"no command handler is registered\"";
  EXPECT_EQ(r.errors, (std::vector<std::pair<std::string, std::string>>{{"held", none}, {"direct", none}}));
}

// Calls submitted from several threads while setup completes: a call submitted after a
// held one never overtakes it, and each reaches the dispatcher once.
TEST(AppCallsTest, CallsSubmittedWhileOpeningKeepTheirOrder) {
  constexpr int kPerThread = 500;
  Record r;
  AppCalls calls;
  calls.start(r.dispatcher());
  std::vector<std::thread> submitters;
  for (const char* name : {"x", "y"}) {
    submitters.emplace_back([&calls, &r, name] {
      for (int i = 0; i < kPerThread; ++i) calls.submit(r.call(name + std::to_string(i)));
    });
  }
  // open() runs while both threads submit, so some calls are held and others arrive during or
  // after the drain.
  calls.open();
  for (auto& t : submitters) t.join();

  // Each of the 1000 calls reaches the dispatcher exactly once.
  ASSERT_EQ(r.dispatched.size(), 2u * kPerThread);
  int next_x = 0;
  int next_y = 0;
  for (const std::string& c : r.dispatched) {
    // x and y may interleave freely, but each name's numbers must come in sequence. For example,
    // x0 y0 x1 passes, while x1 before x0 fails.
    int& next = c[0] == 'x' ? next_x : next_y;
    EXPECT_EQ(c.substr(1), std::to_string(next)) << "out of order";
    ++next;
  }
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace
}  // namespace quelto::shell
