#pragma once
// Named threads. Long-lived workers run on threads with a name the log shows; Linux keeps
// only 15 bytes of a thread's OS name, so the full name is kept per thread as well.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/result.h"

namespace quelto::base {

struct SpawnOptions {
  static constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;  // 2 MiB

  std::size_t stack_size = kDefaultStackSize;
  // A detached thread cannot be joined: spawn_named() then returns an empty handle.
  bool detached = false;
};

namespace detail {
struct ThreadState;
}  // namespace detail

// Owns a joinable thread. A handle that is neither joined nor detached detaches the
// thread when destroyed (a worker left running must not take the process down).
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const { return state_ != nullptr; }
  // The full name the thread was spawned with (empty for an empty handle).
  const std::string& name() const;

  // Waits for the thread to end. Does nothing for an empty handle. A worker that must be
  // stopped within a bound is a StoppableThread instead.
  void join();
  void detach();

 private:
  friend struct JoinHandleAccess;
  friend class StoppableThread;
  // Waits, on `clock`, until the thread's body has ended or `deadline` has passed; whether
  // it ended. The handle is left as it is.
  bool finished_by(Clock::Instant deadline, Clock& clock);
  explicit JoinHandle(std::shared_ptr<detail::ThreadState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ThreadState> state_;
};

namespace detail {
// The type-erased body of a thread; move-only callables (a worker owning its Receiver)
// are allowed, which std::function would not take.
struct ThreadBody {
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};

template <class F>
struct ThreadBodyOf final : ThreadBody {
  explicit ThreadBodyOf(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};

Result<JoinHandle> spawn_named(std::string name, std::unique_ptr<ThreadBody> body,
                               const SpawnOptions& options);
}  // namespace detail

// Starts `fn` on a new thread named `name`. The name is registered for the thread (OS
// name truncated to 15 bytes, full name for current_thread_name()) before `fn` starts.
// Fails with the OS condition when the thread cannot be created.
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
Result<JoinHandle> spawn_named(std::string name, F&& fn, const SpawnOptions& options = {}) {
  return detail::spawn_named(std::move(name),
                             std::make_unique<detail::ThreadBodyOf<std::decay_t<F>>>(std::forward<F>(fn)),
                             options);
}

// --- stopping a worker ------------------------------------------------------------------

// A worker's view of its stop request. Its waits go through a Clock, as every wait does,
// and end early once the stop is requested, so a worker asleep between two rounds of its
// loop notices the stop at once. A default token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(std::stop_token token) : token_(std::move(token)) {}

  bool stop_requested() const { return token_.stop_requested(); }

  // Sleeps on `clock` until `deadline` or the stop. True when the whole sleep passed
  // without a stop (the worker goes on), false once the stop is requested.
  bool sleep_until(Clock& clock, Clock::Instant deadline) const;
  bool sleep_for(Clock& clock, Clock::Duration d) const { return sleep_until(clock, clock.now() + d); }

  // As clock.wait_until(lock, cv, deadline, ready), also ended by the stop. The lock is let
  // go for a moment before the wait begins and after it ends (the stop's wake-up takes the
  // mutex too), so `ready` is looked at again afterwards. Returns ready().
  bool wait_until(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::Instant deadline, const std::function<bool()>& ready) const;

 private:
  std::stop_token token_;
};

// Where a stop is requested; its tokens see it. For a worker not started by spawn_stoppable
// (tests drive loops with one of their own).
class StopSource {
 public:
  StopToken token() const { return StopToken(source_.get_token()); }
  // True for the first request.
  bool request_stop() { return source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

// A named thread whose body takes a StopToken: it can be asked to stop and joined within a
// bound. Dropping a running one asks it to stop and detaches it (never waits). This is the
// one form a worker with a stop takes; one woken from outside its token (a message loop
// ended by WM_QUIT, a poll ended by a wake-up) says how through on_stop().
class StoppableThread {
 public:
  StoppableThread() = default;
  StoppableThread(StoppableThread&& other) noexcept = default;
  StoppableThread& operator=(StoppableThread&& other) noexcept;
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;
  ~StoppableThread();

  bool joinable() const { return handle_.joinable(); }
  const std::string& name() const { return handle_.name(); }
  // Asks the thread to stop; the first request runs the on_stop() action, if any.
  void request_stop();

  // How the stop reaches a worker that does not only watch its token: `fn` runs on the
  // thread that asks for the stop, when it asks (at once when it already has). With a
  // `repeat` above zero it runs again at that interval while stop_and_join_until() waits,
  // for a wake-up that may be lost (a WM_QUIT posted before the queue exists). Set by the
  // owner before the stop, from one thread.
  void on_stop(std::function<void()> fn, Clock::Duration repeat = Clock::Duration::zero());

  // Asks the thread to stop, then waits on `clock` until it has ended or `deadline` has
  // passed. True once joined; otherwise the thread is detached, still running, and false.
  // Either way the handle is empty afterwards. An empty one answers true at once.
  bool stop_and_join_until(Clock::Instant deadline, Clock& clock);
  // The same, except that a thread still running at `deadline` stays owned (joinable), so
  // its owner can wait for it again later, or drop it.
  bool stop_and_wait_until(Clock::Instant deadline, Clock& clock);

 private:
  friend struct StoppableThreadAccess;
  StoppableThread(JoinHandle handle, StopSource stop) : handle_(std::move(handle)), stop_(std::move(stop)) {}

  JoinHandle handle_;
  StopSource stop_;
  std::function<void()> on_stop_;
  Clock::Duration repeat_ = Clock::Duration::zero();
};

struct StoppableThreadAccess {
  static StoppableThread make(JoinHandle handle, StopSource stop) {
    return StoppableThread(std::move(handle), std::move(stop));
  }
};

// Starts `fn(token)` on a new joinable thread named `name` (options.detached is ignored:
// the handle is what stops it). Fails with the OS condition when the thread cannot be
// created.
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&, StopToken>
Result<StoppableThread> spawn_stoppable(std::string name, F&& fn, SpawnOptions options = {}) {
  options.detached = false;
  StopSource stop;
  auto handle = spawn_named(
      std::move(name), [fn = std::forward<F>(fn), token = stop.token()]() mutable { fn(token); }, options);
  if (!handle) return fail(std::move(handle).error());
  return StoppableThreadAccess::make(std::move(*handle), std::move(stop));
}

// Starts `fn` on a detached thread that carries no name of ours, for a one-off task that
// nobody waits for. Fails with the OS condition when the thread cannot be created.
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
Result<void> spawn_detached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_from_errno(e.code().value()));
  }
  return {};
}

// The stoppable workers of one owner, stopped together: every one is asked first, so they
// wind down at the same time, then each is joined within the one deadline.
class StoppableThreads {
 public:
  void add(StoppableThread thread);
  // The names of the threads still running at `deadline` (detached); the list is empty
  // afterwards, and a thread added later is stopped by the next call.
  std::vector<std::string> stop_and_join_until(Clock::Instant deadline, Clock& clock);

 private:
  std::mutex m_;
  std::vector<StoppableThread> threads_;
};

// The full name of the calling thread; nullopt for a thread that was never named.
std::optional<std::string> current_thread_name();
// Names the calling thread (e.g. the main thread), both in the OS and for
// current_thread_name().
void set_current_thread_name(std::string name);

// The longest prefix of `name` that fits the OS limit of 15 bytes without splitting a
// UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// How many threads started by spawn_named() with exactly `name` are still running their
// body (detached ones included); a thread stops counting once its body has returned and its
// captures are destroyed, before a join of it returns.
std::size_t live_named_threads(std::string_view name);
// The same for every name together.
std::size_t live_named_threads();
// Blocks (in real time, at most `limit`) until at most `count` threads named `name` are
// running, e.g. for detached workers to wind down. Returns whether that happened.
bool wait_for_live_named_threads(std::string_view name, std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// While alive, spawn_named() fails with EAGAIN for every thread named exactly `name`,
// as when the system is out of threads. Process-wide; tests only.
class ThreadSpawnFailureForTests {
 public:
  explicit ThreadSpawnFailureForTests(std::string name);
  ~ThreadSpawnFailureForTests();
  ThreadSpawnFailureForTests(const ThreadSpawnFailureForTests&) = delete;
  ThreadSpawnFailureForTests& operator=(const ThreadSpawnFailureForTests&) = delete;

 private:
  std::string name_;
};

}  // namespace quelto::base
