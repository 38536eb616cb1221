#pragma once
// Named threads. Long-lived workers run on threads with a name the log shows; Linux keeps
// only 15 bytes of a thread's OS name, so the full name is kept per thread as well.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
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

  // Waits for the thread to end. Does nothing for an empty handle.
  void join();
  // Waits, on `clock`, until the thread has ended or `deadline` has passed. Returns true
  // once joined; otherwise detaches the thread and returns false. Either way the handle
  // is empty afterwards.
  bool join_until(Clock::Instant deadline, Clock& clock);
  void detach();

 private:
  friend struct JoinHandleAccess;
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
