#pragma once
// The shell's event loop: the thread that calls run() becomes the main thread, which runs
// every task posted to it, in order, until an exit is requested. Handlers and window
// operations run there; other threads post to it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/clock.h"

namespace quelto::shell {

class MainLoop {
 public:
  explicit MainLoop(base::Clock& clock) : clock_(clock) {}

  // Queues `task` for the main thread. Tasks posted before the loop starts wait for it;
  // tasks posted after it ended are dropped (false).
  bool post(std::function<void()> task);

  // Runs `fn` on the main thread and returns its result. Runs it right here when called on
  // the main thread itself (no deadlock) or while no loop is running.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (!must_post()) return fn();
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    };
    auto slot = std::make_shared<Slot>();
    auto task = [slot, &fn] {
      if constexpr (std::is_void_v<R>) {
        fn();
        slot->value.emplace(true);
      } else {
        slot->value.emplace(fn());
      }
      {
        std::lock_guard lock(slot->m);
        slot->done = true;
      }
      slot->cv.notify_all();
    };
    if (!post_or_refuse(task)) return fn();
    std::unique_lock lock(slot->m);
    clock_.wait(lock, slot->cv, [&] { return slot->done; });
    if constexpr (!std::is_void_v<R>) return std::move(*slot->value);
  }

  // Like call(), but gives up waiting after `limit`; false then (the task still runs later).
  bool call_within(std::function<void()> fn, base::Clock::Duration limit);

  // Marks the calling thread as the main thread: from now on posted tasks run when this
  // thread runs the loop.
  void begin();
  // Runs posted tasks until an exit is requested; returns the exit code.
  int run_until_exit();
  // Ends the loop: runs whatever is still queued, then drops later posts.
  void finish();

  // Asks the loop to end after the tasks posted before this request. The first request's
  // code counts.
  void request_exit(int code);

  bool is_main_thread() const;
  bool running() const;

  // Runs on the main thread before each wait for tasks and returns when it wants to run
  // again (nullopt: only after the next task): how the window timers' messages are pumped.
  void set_idle_pump(std::function<std::optional<base::Clock::Instant>()> pump);

 private:
  enum class Phase { not_started, running, ended };

  bool must_post() const;
  // Posts unless the loop has ended or the caller is the main thread; false then.
  bool post_or_refuse(std::function<void()> task);

  base::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  Phase phase_ = Phase::not_started;
  std::thread::id main_thread_;
  std::optional<int> exit_code_;
  std::function<std::optional<base::Clock::Instant>()> idle_pump_;  // under m_
};

}  // namespace quelto::shell
