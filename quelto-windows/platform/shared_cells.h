#pragma once
// The small shared cells of the platform object: the voice usage counters, the voice-hold
// chord and the raw-input status. Each has its own mutex; none is held while another
// platform lock is taken.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "quelto-model/key_code.h"
#include "quelto-model/key_input_status.h"

namespace quelto::windows {

// Button presses (added by the mapping engines), finished voice sessions and their decoded
// samples (added by the BLE workers). Every addition saturates.
class VoiceUsage {
 public:
  struct Counts {
    std::uint64_t button_presses = 0;
    std::uint64_t voice_sessions = 0;
    std::uint64_t voice_samples = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  void add_button_presses(std::uint64_t presses);
  // One finished voice session with its decoded samples.
  void record_voice_session(std::uint64_t decoded_samples);
  Counts counts() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;
};

// The voice-hold chord the BLE workers hold while dictating; none until the application
// sets it.
class VoiceHoldHotkeyCell {
 public:
  std::optional<model::KeyChord> get() const;
  void set(std::optional<model::KeyChord> chord);

 private:
  mutable std::mutex mutex_;
  std::optional<model::KeyChord> chord_;
};

// The raw-input listener's published state (the Xiaomi engine reads it too).
class RawInputStatusCell {
 public:
  model::RawInputStatus get() const;
  void set(model::RawInputStatus status);
  // Changes the record in place under its lock (`change` must not block or take other locks).
  void update(const std::function<void(model::RawInputStatus&)>& change);

 private:
  mutable std::mutex mutex_;
  model::RawInputStatus status_;
};

}  // namespace quelto::windows
