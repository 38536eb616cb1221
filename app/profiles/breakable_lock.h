#pragma once
// A process-wide mutual-exclusion lock that an internal fault of a holder (an exception
// while it holds the lock) breaks for the rest of the process. The break is logged: from
// then on every user of the lock is refused, and the line says why.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quelto::app::profiles::detail {

struct BreakableLock {
  std::mutex mutex;
  bool broken = false;  // guarded by `mutex`
};

// Called while the lock is held and an exception is being handled: marks the lock broken
// and writes "remote_profile action=lock_broken lock=<name> reason=internal_fault
// detail=<what the exception says>" to `log` (null: the diagnostic log).
void break_lock(BreakableLock& lock, std::string_view name, const std::function<void(std::string)>& log);

// What the exception being handled says; "unknown" when it is not a std::exception.
std::string current_exception_text();

// Makes `lock` whole again (tests only).
inline void mend_breakable_lock(BreakableLock& lock) {
  std::lock_guard guard(lock.mutex);
  lock.broken = false;
}

}  // namespace quelto::app::profiles::detail
