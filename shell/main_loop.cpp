/*
 * Implements the main-thread task queue. post() appends under m_ and wakes cv_, and
 * run_until_exit() pops and runs tasks one at a time. begin() has to run on the loop's thread
 * first so that must_post() can tell callers apart. The phase moves from not_started to running to
 * ended. finish() drains the queue before it marks the loop ended, including tasks queued while it
 * drains; after that, post() refuses.
 */
#include "shell/main_loop.h"

namespace quelto::shell {

bool MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    if (phase_ == Phase::ended) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

// True only while running and off the main thread, so before begin() or after finish() callers run
// their work themselves.
bool MainLoop::must_post() const {
  std::lock_guard lock(m_);
  return phase_ == Phase::running && std::this_thread::get_id() != main_thread_;
}

bool MainLoop::post_or_refuse(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    // Repeats the must_post() test under the same lock as the push, so the phase cannot change
    // between the check and the enqueue.
    if (phase_ != Phase::running || std::this_thread::get_id() == main_thread_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

bool MainLoop::call_within(std::function<void()> fn, base::Clock::Duration limit) {
  if (!must_post()) {
    fn();
    return true;
  }
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  auto task = [slot, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard lock(slot->m);
      slot->done = true;
    }
    slot->cv.notify_all();
  };
  // The loop ended or changed hands between must_post() and here, so the task runs on this thread
  // and counts as done.
  if (!post_or_refuse(task)) {
    task();
    return true;
  }
  std::unique_lock lock(slot->m);
  // On timeout the task keeps the slot alive through its own shared_ptr, so a late run still finds
  // a valid slot to mark.
  return clock_.wait_until(lock, slot->cv, clock_.now() + limit, [&] { return slot->done; });
}

void MainLoop::begin() {
  std::lock_guard lock(m_);
  main_thread_ = std::this_thread::get_id();
  phase_ = Phase::running;
}

void MainLoop::set_idle_pump(std::function<std::optional<base::Clock::Instant>()> pump) {
  std::lock_guard lock(m_);
  idle_pump_ = std::move(pump);
}

int MainLoop::run_until_exit() {
  for (;;) {
    std::function<void()> task;
    std::function<std::optional<base::Clock::Instant>()> pump;
    {
      std::lock_guard lock(m_);
      pump = idle_pump_;
    }
    // The pump runs outside m_, so it may post tasks without deadlocking on the non-recursive
    // mutex.
    const std::optional<base::Clock::Instant> wake = pump ? pump() : std::nullopt;
    {
      std::unique_lock lock(m_);
      auto ready = [this] { return !tasks_.empty() || exit_code_.has_value(); };
      if (wake) {
        clock_.wait_until(lock, cv_, *wake, ready);
      } else {
        clock_.wait(lock, cv_, ready);
      }
      if (tasks_.empty()) {
        if (exit_code_) return *exit_code_;
        continue;  // the pump's time came
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    std::lock_guard lock(m_);
    // Checked after every task, because the exit request is itself a queued task that sets
    // exit_code_.
    if (exit_code_) return *exit_code_;
  }
}

void MainLoop::finish() {
  for (;;) {
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(m_);
      if (tasks_.empty()) {
        phase_ = Phase::ended;
        return;
      }
      rest.swap(tasks_);
    }
    for (auto& t : rest) t();
  }
}

void MainLoop::request_exit(int code) {
  // The request takes its place in the queue, so tasks posted before it still run first.
  post([this, code] {
    std::lock_guard lock(m_);
    if (!exit_code_) exit_code_ = code;
  });
}

bool MainLoop::is_main_thread() const {
  std::lock_guard lock(m_);
  return phase_ != Phase::not_started && std::this_thread::get_id() == main_thread_;
}

bool MainLoop::running() const {
  std::lock_guard lock(m_);
  return phase_ == Phase::running;
}

}  // namespace quelto::shell
