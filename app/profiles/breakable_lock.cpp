/*
 * Marks a breakable lock broken when its holder throws, and logs the lock's name and the
 * exception's text.
 */
#include "app/profiles/breakable_lock.h"

#include <exception>

#include "base/log_sink.h"

namespace quelto::app::profiles::detail {

std::string current_exception_text() {
  try {
    // A bare rethrow: valid only inside a catch handler, as break_lock requires; with no exception
    // being handled it would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

void break_lock(BreakableLock& lock, std::string_view name, const std::function<void(std::string)>& log) {
  lock.broken = true;
  std::string line = "remote_profile action=lock_broken lock=" + std::string(name) +
                     " reason=internal_fault detail=" + current_exception_text();
  base::log_to(log, std::move(line));
}

}  // namespace quelto::app::profiles::detail
