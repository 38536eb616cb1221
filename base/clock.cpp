#include "base/clock.h"

#include <atomic>
#include <vector>

#include "base/thread.h"

namespace quelto::base {

void Clock::sleep_until(Instant deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_until(lock, cv, deadline, [] { return false; });
}

// --- RealClock -------------------------------------------------------------------------

Clock::Instant RealClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Clock::WallTime RealClock::wall_now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

bool RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           Instant deadline, const std::function<bool()>& ready) {
  while (!ready()) {
    if (deadline == Instant::max()) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      return ready();
    }
  }
  return true;
}

// --- ManualClock -----------------------------------------------------------------------

namespace {
// A fixed, non-zero origin, so that a default-constructed Instant is always in the past.
constexpr Clock::Duration kManualOrigin = std::chrono::hours(24);
// 2026-01-01T00:00:00Z.
constexpr Clock::Duration kManualWallStart = std::chrono::seconds(1767225600);
}  // namespace

ManualClock::ManualClock() : now_(kManualOrigin), wall_(kManualWallStart) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard g(m_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard g(m_);
  return wall_;
}

// Lock order: a waiter's own mutex may be held while taking m_, never the other way
// round. advance() therefore notifies waiters without m_, and the `notifying` count
// keeps a waiter (and the mutex and cv it points to) alive until advance() is done
// with it.
bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             Instant deadline, const std::function<bool()>& ready) {
  // Settled waits return without registering, so waiters() counts only real sleepers.
  if (ready()) return true;
  if (now() >= deadline) return false;

  Waiter self{lock.mutex(), &cv, std::this_thread::get_id(), current_thread_name()};
  for (;;) {
    std::list<Waiter*>::iterator pos;
    {
      std::lock_guard g(m_);
      self.seen = 0;
      pos = waiters_.insert(waiters_.end(), &self);
    }

    // Registered before the first look at the time: an advance() after this point
    // either is seen here or notifies us once we sleep on cv (it takes our mutex to
    // notify, so it cannot slip in between the look and the wait). The look and the
    // mark "asleep at this time" are one step under m_.
    bool ok = false;
    for (;;) {
      if (ready()) {
        ok = true;
        break;
      }
      {
        std::lock_guard g(m_);
        if (now_ >= deadline) break;
        self.seen = advances_ + 1;
      }
      changed_.notify_all();
      cv.wait(lock);
    }

    std::unique_lock g(m_);
    waiters_.erase(pos);
    changed_.notify_all();
    if (self.notifying == 0) return ok;

    // An advance() has our address and is about to take our mutex: let go of it until
    // that advance() is finished with us, then look again.
    lock.unlock();
    changed_.wait(g, [&] { return self.notifying == 0; });
    g.unlock();
    lock.lock();
    if (ready()) return true;
    if (now() >= deadline) return false;
  }
}

void ManualClock::advance(Duration d) {
  // Monotonic time never goes back.
  if (d < Duration::zero()) d = Duration::zero();

  std::vector<Waiter*> targets;
  {
    std::lock_guard g(m_);
    now_ += d;
    wall_ += d;
    ++advances_;
    targets.reserve(waiters_.size());
    for (Waiter* w : waiters_) {
      ++w->notifying;
      targets.push_back(w);
    }
  }
  for (Waiter* w : targets) {
    std::lock_guard wl(*w->mutex);
    w->cv->notify_all();
  }
  {
    std::lock_guard g(m_);
    for (Waiter* w : targets) --w->notifying;
  }
  changed_.notify_all();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard g(m_);
  wall_ = t;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard g(m_);
  return waiters_.size();
}

bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  return changed_.wait_for(g, limit, [&] {
    std::size_t sleeping = 0;
    for (const Waiter* w : waiters_) sleeping += asleep(*w) ? 1 : 0;
    return sleeping >= n;
  });
}

bool ManualClock::wait_for_sleeper(std::thread::id thread, std::chrono::milliseconds limit) const {
  return wait_for_sleeper_where([&](const Waiter& w) { return w.thread == thread; }, limit);
}

bool ManualClock::wait_for_sleeper(std::string_view thread_name, std::chrono::milliseconds limit) const {
  return wait_for_sleeper_where([&](const Waiter& w) { return w.thread_name == thread_name; }, limit);
}

bool ManualClock::wait_for_sleeper_where(const std::function<bool(const Waiter&)>& which,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  return changed_.wait_for(g, limit, [&] {
    for (const Waiter* w : waiters_) {
      if (which(*w) && asleep(*w)) return true;
    }
    return false;
  });
}

// --- the process-wide clock ------------------------------------------------------------

namespace {
// Never destroyed, so that late uses at exit (log lines) stay safe.
Clock& real_clock() {
  static RealClock* clock = new RealClock;
  return *clock;
}
std::atomic<Clock*> g_default_clock{nullptr};
}  // namespace

Clock& default_clock() {
  Clock* c = g_default_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : real_clock();
}

void set_default_clock(Clock* clock) { g_default_clock.store(clock, std::memory_order_release); }

}  // namespace quelto::base
