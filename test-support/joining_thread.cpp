#include "test-support/joining_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test-support/eventually.h"

namespace quelto::testing {

namespace {

// How long each release is given to take effect before the next one.
constexpr auto kReleaseStep = std::chrono::milliseconds(10);

}  // namespace

void JoiningThread::run(State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a test thread ended with an exception: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "a test thread ended with an exception";
  }
  std::lock_guard g(state.m);
  state.done = true;
  state.cv.notify_all();
}

JoiningThread::~JoiningThread() { release_and_join(); }

bool JoiningThread::done() const {
  std::lock_guard g(state_->m);
  return state_->done;
}

bool JoiningThread::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->m);
  return state_->cv.wait_for(l, limit, [this] { return state_->done; });
}

bool JoiningThread::join() {
  if (!thread_.joinable()) return done();
  if (wait_for(patience_)) {
    thread_.join();
    return true;
  }
  ADD_FAILURE() << "a test thread did not end by itself within the patience; released";
  release_and_join();
  return false;
}

void JoiningThread::release_and_join() {
  if (!thread_.joinable()) return;
  const auto until = std::chrono::steady_clock::now() + patience_;
  // A thread that has ended already is not released: release may have effects of its own.
  while (!done()) {
    if (release_) release_();
    if (wait_for(kReleaseStep)) break;
    if (std::chrono::steady_clock::now() > until) {
      // Still not ended after the patience of releases: it is stuck. A join would hang the
      // binary, and a thread let go would go on using what the test destroys next.
      end_binary_stuck();
    }
  }
  thread_.join();
}

void JoiningThread::end_binary_stuck() {
  std::string test = "(outside a test)";
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  // The OS name: the one the body gave itself, else the one it inherited from its starter.
  char name[64] = "?";
  if (pthread_getname_np(thread_.native_handle(), name, sizeof name) != 0) std::snprintf(name, sizeof name, "?");
  std::fflush(stdout);
  std::fprintf(stderr,
               "\n%s: FAILED: the test thread \"%s\" started at %s:%u did not end within the patience although "
               "released; the test binary ends here, since the thread would go on using what the test destroys\n",
               test.c_str(), name, where_.file, where_.line);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace quelto::testing
