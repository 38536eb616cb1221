#pragma once
// The remote-voice flags the key listeners read: whether the remote streaming voice is a T1,
// whether a T1 or Q5 voice session is active, and a counter of changes of the latter, so a
// listener can tell that the session it saw has been replaced. Lock-free; written by the BLE
// workers at voice start and by the chord release at voice stop.

#include <atomic>
#include <cstdint>

namespace quelto::windows {

struct RemoteVoiceFlags {
  std::atomic<bool> t1_remote{false};
  std::atomic<bool> t1q5_voice_active{false};
  std::atomic<std::uint64_t> t1q5_voice_active_changes{0};
};

// The one instance, never destroyed.
RemoteVoiceFlags& remote_voice_flags();

// Sets the active flag; counts a change only when the value changes.
void set_t1q5_voice_active(bool active);

// Everything back to false and 0. Tests only.
void reset_remote_voice_flags_for_tests();

}  // namespace quelto::windows
