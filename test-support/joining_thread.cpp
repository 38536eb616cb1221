#include "test-support/joining_thread.h"

#include <gtest/gtest.h>

#include <chrono>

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
  if (wait_for(kPatience)) {
    thread_.join();
    return true;
  }
  ADD_FAILURE() << "a test thread did not end by itself within the patience; released";
  release_and_join();
  return false;
}

void JoiningThread::release_and_join() {
  if (!thread_.joinable()) return;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // A thread that has ended already is not released: release may have effects of its own.
  while (!done()) {
    if (release_) release_();
    if (wait_for(kReleaseStep)) break;
    if (std::chrono::steady_clock::now() > until) {
      // Still not ended after the patience of releases: it is stuck, and a join would hang
      // the binary. Left to the process's exit, with the test failed.
      ADD_FAILURE() << "a test thread did not end within the patience although released";
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

}  // namespace quelto::testing
