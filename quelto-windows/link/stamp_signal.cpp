#include "quelto-windows/link/stamp_signal.h"

#include <chrono>

#include "base/clock.h"

namespace quelto::windows {

void StampSignal::notify() {
  // Taking the mutex orders the writer's store before a waiter's next look: a waiter that
  // looked before the store is asleep on the condition by now, and is woken.
  { std::lock_guard g(m_); }
  cv_.notify_all();
}

bool StampSignal::wait(const std::function<std::uint64_t()>& now_ms, std::uint64_t deadline_ms,
                       const std::function<bool()>& ready) {
  base::Clock& clock = base::default_clock();
  std::unique_lock lock(m_);
  for (;;) {
    const std::uint64_t now = now_ms();
    if (now >= deadline_ms) return false;
    if (ready()) return true;
    // now_ms() has reached the deadline by this instant (it counts whole milliseconds).
    const auto until = clock.now() + std::chrono::milliseconds(deadline_ms - now);
    (void)clock.wait_until(lock, cv_, until, [&] { return now_ms() >= deadline_ms || ready(); });
  }
}

}  // namespace quelto::windows
