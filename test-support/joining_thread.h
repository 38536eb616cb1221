#pragma once
// A thread of a test that ends with the test, however the test ends. A failed ASSERT returns
// from the test body early: a std::thread still joinable then ends the whole binary in
// std::terminate, and a thread or std::async future that waits for time the test would have
// moved on a manual clock, or for a stop it would have requested, hangs it at its join.
// Here, on scope exit, `release` (the test's way to let the thread go: a stop requested,
// a manual clock advanced, a channel closed) is called again and again until the thread
// has ended, then the thread is joined. Every wait is bounded by the patience. A thread that
// even its releases cannot end within the patience ends the whole binary, with a message that
// names the test, the thread and where it was started: left running, it would go on using
// what the test destroys.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "test-support/eventually.h"  // kPatience, the bound of every wait here

namespace quelto::testing {

// Where a thread was started, as the caller's default argument gives it (clang's library
// support for std::source_location comes later than the compilers this builds with, so the
// builtins both have are used).
struct StartPlace {
  const char* file = "";
  unsigned line = 0;
  static constexpr StartPlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return StartPlace{file, line};
  }
};

class JoiningThread {
 public:
  // Runs `body` (moved in; it may own what it uses) on a thread of its own. `release` may be
  // empty (a thread that ends by itself) and is called from the test's thread only. `where`
  // names the thread's start in the message of a thread that cannot be ended.
  template <class Body>
  JoiningThread(Body&& body, std::function<void()> release,
                StartPlace where = StartPlace::current())
      : state_(std::make_shared<State>()), release_(std::move(release)), where_(where) {
    thread_ = std::thread([state = state_, body = std::forward<Body>(body)]() mutable {
      run(*state, [&body] { body(); });
    });
    id_ = thread_.get_id();
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  // Releases the thread and joins it.
  ~JoiningThread();

  std::thread::id get_id() const { return id_; }
  // Whether the body has returned.
  bool done() const;
  // Waits at most `limit` (real time) for the body to return, without releasing it.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Waits (in real time, at most the patience) for the body to return by itself, without
  // releasing it: true when it did. When it did not, a failure is recorded and the thread is
  // released and joined, so the test goes on (and fails) instead of hanging.
  bool join();
  // Releases the thread and joins it, as at scope exit. A thread still running after the
  // patience of releases ends the binary (see above).
  void release_and_join();
  // The patience of join() and release_and_join(): kPatience unless set. For the tests of
  // this class, which see a stuck thread end the binary without waiting the full patience.
  void set_patience(std::chrono::milliseconds patience) { patience_ = patience; }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // The thread's body: `body`, an exception from it recorded as a failure, then done.
  static void run(State& state, const std::function<void()>& body);
  // Writes what is stuck to stderr and ends the binary at once.
  [[noreturn]] void end_binary_stuck();

  std::shared_ptr<State> state_;
  std::function<void()> release_;
  StartPlace where_;
  std::chrono::milliseconds patience_ = kPatience;
  std::thread thread_;
  std::thread::id id_;
};

// What a TestTask's get() throws when the task has not finished within the patience: the
// test body ends there (gtest reports the exception as a failure) and the task's scope exit
// releases and joins its thread.
struct TaskNotFinished : std::runtime_error {
  TaskNotFinished() : std::runtime_error("a test task did not finish within the patience") {}
};

// A value computed on a JoiningThread: the stand-in for a std::async future whose body waits
// on a manual clock or a stop. get() waits at most the patience; scope exit releases and joins.
// T may be void.
template <class T>
class TestTask {
 public:
  template <class Body>
  TestTask(Body&& body, std::function<void()> release, StartPlace where = StartPlace::current())
      : result_(std::make_shared<Result>()),
        thread_(
            [result = result_, body = std::forward<Body>(body)]() mutable {
              try {
                if constexpr (std::is_void_v<T>) {
                  body();
                  result->value.emplace(true);
                } else {
                  result->value.emplace(body());
                }
              } catch (...) {
                result->error = std::current_exception();
              }
            },
            std::move(release), where) {}

  std::thread::id get_id() const { return thread_.get_id(); }
  bool ready() const { return thread_.done(); }
  bool wait_for(std::chrono::milliseconds limit) const { return thread_.wait_for(limit); }
  // The body's value (or its exception), once it has returned by itself within the patience;
  // otherwise a failure is recorded, the thread is released and joined, and TaskNotFinished
  // is thrown. Call once.
  T get() {
    if (!thread_.join()) throw TaskNotFinished();
    if (result_->error) std::rethrow_exception(result_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*result_->value);
  }

 private:
  struct Result {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };
  std::shared_ptr<Result> result_;
  JoiningThread thread_;
};

// A TestTask of whatever `body` returns (as std::async is to std::future).
template <class Body>
TestTask<std::invoke_result_t<std::decay_t<Body>&>> start_task(
    Body&& body, std::function<void()> release, StartPlace where = StartPlace::current()) {
  return TestTask<std::invoke_result_t<std::decay_t<Body>&>>(std::forward<Body>(body), std::move(release), where);
}

}  // namespace quelto::testing
