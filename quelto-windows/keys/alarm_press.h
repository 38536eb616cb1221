#pragma once
// The alarm confirmation cache: the alarm worker caches a pending confirmation and takes
// it out once confirmed; the Xiaomi mapping engine lets the `ok` button confirm it within
// a second or so of its caching. One process-wide record under one lock; tests make their
// own.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "quelto-model/remote_button.h"

namespace quelto::windows {

struct AlarmConfirmationCache {
  std::mutex m;
  std::optional<std::string> pending;
  std::optional<base::Clock::Instant> cached_at;
  std::optional<std::string> taken;
  bool taken_flag = false;
  bool consuming = false;  // an ok press was consumed; its release is consumed too
};

// The one instance, never destroyed.
AlarmConfirmationCache& alarm_confirmation_cache();

using AlarmLog = std::function<void(std::string)>;

// Caches `text` (none clears it) as the pending confirmation with the clock's now and
// clears the taken flag; logs "alarm_confirmation phase=cache active=..." when whether one
// is pending changes.
void cache_alarm_confirmation(AlarmConfirmationCache& cache, std::optional<std::string> text, base::Clock& clock,
                              const AlarmLog& log = {});
// Moves the taken confirmation out; sets the taken flag when there was one.
std::optional<std::string> take_pending_alarm_confirmation(AlarmConfirmationCache& cache);

// Whether this edge of `button` confirms the alarm (and so goes no further): only `ok`; a
// press starts consuming when a confirmation was taken already, or one is pending that was
// cached at most one whole second before `now` (which it then takes), and only while
// `gate_ok`; the release of a consumed press is consumed too.
bool consume_alarm_press(AlarmConfirmationCache& cache, model::RemoteButton button, bool is_pressed, bool gate_ok,
                         base::Clock::Instant now);
// Forgets a consumed press (its release will not be consumed).
void reset_alarm_press(AlarmConfirmationCache& cache);

}  // namespace quelto::windows
