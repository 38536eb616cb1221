/*
 * Each method takes the cell's own mutex for the whole read or change, so a reader always sees a
 * whole value and never one that is half written.
 */
#include "quelto-windows/platform/shared_cells.h"
#include "base/saturating.h"

#include <limits>
#include <utility>

namespace quelto::windows {

void VoiceUsage::add_button_presses(std::uint64_t presses) {
  std::lock_guard lock(mutex_);
  // The counter sticks at the largest uint64 value instead of wrapping back to a small number.
  counts_.button_presses = base::saturating_add(counts_.button_presses, presses);
}

void VoiceUsage::record_voice_session(std::uint64_t decoded_samples) {
  std::lock_guard lock(mutex_);
  // Both counters change under one lock, so counts() never sees a session without its samples.
  counts_.voice_sessions = base::saturating_add(counts_.voice_sessions, 1);
  counts_.voice_samples = base::saturating_add(counts_.voice_samples, decoded_samples);
}

VoiceUsage::Counts VoiceUsage::counts() const {
  std::lock_guard lock(mutex_);
  // The Counts struct is returned by value under the lock, so all three fields come from the same
  // moment.
  return counts_;
}

std::optional<model::KeyChord> VoiceHoldHotkeyCell::get() const {
  std::lock_guard lock(mutex_);
  return chord_;
}

void VoiceHoldHotkeyCell::set(std::optional<model::KeyChord> chord) {
  std::lock_guard lock(mutex_);
  chord_ = std::move(chord);
}

model::RawInputStatus RawInputStatusCell::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void RawInputStatusCell::set(model::RawInputStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void RawInputStatusCell::update(const std::function<void(model::RawInputStatus&)>& change) {
  std::lock_guard lock(mutex_);
  // `change` runs while mutex_ is held; std::mutex is not recursive, so calling get, set or update
  // from inside it would deadlock.
  change(status_);
}

}  // namespace quelto::windows
