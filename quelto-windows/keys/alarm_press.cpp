/*
 * Moves one confirmation from pending to taken under the cache's mutex. Caching sets the pending
 * text and its time. A timely ok press moves the text to taken and starts consuming. Taking it out
 * sets the taken flag, so later gated presses stay consumed until the next caching clears the
 * flag.
 */
#include "quelto-windows/keys/alarm_press.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/log_sink.h"

namespace quelto::windows {

AlarmConfirmationCache& alarm_confirmation_cache() {
  static auto* cache = new AlarmConfirmationCache();
  return *cache;
}

void cache_alarm_confirmation(AlarmConfirmationCache& cache, std::optional<std::string> text, base::Clock& clock,
                              const AlarmLog& log) {
  bool changed = false;
  bool active = false;
  {
    std::lock_guard lock(cache.m);
    active = text.has_value();
    changed = cache.pending.has_value() != active;
    cache.pending = std::move(text);
    cache.cached_at = clock.now();
    cache.taken_flag = false;
  }
  // Logging happens after the lock is released. Replacing one pending text with another, or
  // clearing an empty cache, logs nothing.
  if (!changed) return;
  std::string line = std::string("alarm_confirmation phase=cache active=") + base::bool_text(active);
  base::log_to(log, std::move(line));
}

std::optional<std::string> take_pending_alarm_confirmation(AlarmConfirmationCache& cache) {
  std::lock_guard lock(cache.m);
  std::optional<std::string> taken = std::exchange(cache.taken, std::nullopt);
  if (taken) cache.taken_flag = true;
  return taken;
}

bool consume_alarm_press(AlarmConfirmationCache& cache, model::RemoteButton button, bool is_pressed, bool gate_ok,
                         base::Clock::Instant now) {
  if (button != model::RemoteButton::ok) return false;
  std::lock_guard lock(cache.m);
  // While consuming, a repeated press is swallowed too, and only a release ends the consuming.
  if (cache.consuming) {
    if (!is_pressed) cache.consuming = false;
    return true;
  }
  if (!is_pressed || !gate_ok) return false;
  if (cache.taken || cache.taken_flag) {
    cache.consuming = true;
    return true;
  }
  if (cache.pending && cache.cached_at) {
    // Elapsed is clamped to zero when now is not after the caching time. The cast truncates, so
    // 1.9 s counts as 1 and is taken, while 2.0 s counts as 2 and is not.
    const auto elapsed = now > *cache.cached_at ? now - *cache.cached_at : base::Clock::Duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() <= 1) {
      cache.taken = std::exchange(cache.pending, std::nullopt);
      cache.consuming = true;
      return true;
    }
  }
  return false;
}

void reset_alarm_press(AlarmConfirmationCache& cache) {
  std::lock_guard lock(cache.m);
  cache.consuming = false;
}

}  // namespace quelto::windows
