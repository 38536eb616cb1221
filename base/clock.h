#pragma once
// Every wait, period and deadline of the program goes through a Clock, so that tests can
// drive long timers with a ManualClock instead of sleeping. A clock also gives wall time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quelto::base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  // Monotonic instant; a ManualClock starts at its own fixed origin.
  using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;
  using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or `deadline` has
  // passed by this clock. Like condition_variable::wait, the lock is released while
  // waiting and held again on return. Returns ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Instant deadline, const std::function<bool()>& ready) = 0;

  // Waits on `cv` until `ready()` is true, with no deadline.
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& ready) {
    wait_until(lock, cv, Instant::max(), ready);
  }

  void sleep_until(Instant deadline);
  void sleep_for(Duration d) { sleep_until(now() + d); }
};

class RealClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override;
};

// Time stands still until advance(); advance() wakes every waiter of this clock so it can
// look at its deadline again. Wall time starts at 2026-01-01T00:00:00Z and can be set to
// any instant, before 1970 too; it moves with advance().
class ManualClock final : public Clock {
 public:
  ManualClock();

  Instant now() const override;
  WallTime wall_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override;

  void advance(Duration d);
  void set_wall(WallTime t);

  // Number of threads waiting on this clock right now (with or without a deadline).
  std::size_t waiters() const;
  // A waiter is asleep once it has looked at the time since the last advance() and found
  // nothing to do: only the next advance() or its own condition wakes it. A thread that
  // an advance() woke is not asleep again until it has handled that time.
  //
  // Blocks (in real time, at most `limit`) until at least `n` threads are asleep on this
  // clock, so a test can advance time only once the worker it drives is asleep, and see
  // what an advance() did once the worker sleeps again. Returns whether that happened.
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The same for one thread, whatever else waits on this clock: by its id, or by the name
  // it was spawned with (a worker the test did not start itself).
  bool wait_for_sleeper(std::thread::id thread, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_sleeper(std::string_view thread_name,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    std::thread::id thread;
    std::optional<std::string> thread_name;
    std::uint64_t seen = 0;  // the advance() count it last looked at, plus one (0: not yet)
    int notifying = 0;       // advance() calls currently holding this waiter
  };

  bool asleep(const Waiter& w) const { return w.seen == advances_ + 1; }
  bool wait_for_sleeper_where(const std::function<bool(const Waiter&)>& which, std::chrono::milliseconds limit) const;

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  Instant now_;
  WallTime wall_;
  std::uint64_t advances_ = 0;
  std::list<Waiter*> waiters_;
};

// The process-wide clock (a RealClock unless replaced). Code takes a Clock& where tests
// need their own; this is the default for the rest.
Clock& default_clock();
// Replaces the process-wide clock (tests only; nullptr restores the real one); the clock
// must outlive its use.
void set_default_clock(Clock* clock);

// A duration in whole milliseconds (truncated), for logs and records.
inline std::int64_t whole_ms(Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whole milliseconds from `start` to the clock's now.
inline std::int64_t ms_since(Clock& clock, Clock::Instant start) { return whole_ms(clock.now() - start); }

}  // namespace quelto::base
