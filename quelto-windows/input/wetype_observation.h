#pragma once
// What the program knows of WeType's microphone use at one moment: the latest start time
// Windows recorded for a WeType entry of the microphone consent store, how many such
// entries were read completely, and whether WeType is using the microphone. The voice
// start takes one as the baseline of its reaction check; the check compares a later one
// with it.

#include <cstdint>

namespace quelto::windows {

enum class MicUseState : std::uint8_t { inactive = 0, active = 1, unknown = 2 };

struct WetypeMicObservation {
  // Largest LastUsedTimeStart of the WeType entries (FILETIME; only compared).
  std::uint64_t last_used_start = 0;
  std::uint64_t entry_count = 0;
  // When unknown, the two numbers mean nothing.
  MicUseState state = MicUseState::unknown;

  friend bool operator==(const WetypeMicObservation&, const WetypeMicObservation&) = default;
};

}  // namespace quelto::windows
