#pragma once
// A process-wide mutual-exclusion lock that an internal fault of a holder (an exception
// while it holds the lock) breaks for the rest of the process.

#include <mutex>

namespace quelto::app::profiles::detail {

struct BreakableLock {
  std::mutex mutex;
  bool broken = false;  // guarded by `mutex`
};

// Makes `lock` whole again (tests only).
inline void mend_breakable_lock(BreakableLock& lock) {
  std::lock_guard guard(lock.mutex);
  lock.broken = false;
}

}  // namespace quelto::app::profiles::detail
