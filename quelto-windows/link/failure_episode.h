#pragma once
// Failure episodes: a run of repeated connect failures of one BLE worker is logged as its
// first failure, every 25th, and a closing line at the first success, so a remote that stays
// out of reach does not flood the log. Each line is a resource probe line, so the log also
// shows whether the failures went with resource exhaustion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::windows {

// One per BLE worker, owned by its connect loop.
struct FailureEpisode {
  std::uint32_t failures = 0;  // stays at the largest value instead of wrapping
  bool active = false;
};

// Counts one failure. The first of an episode gives the "episode_start" line with
// "error_code=<code> attempt=<attempt>"; every 25th gives "episode_ongoing" with
// "error_code=<code> failures=<n> attempt=<attempt>"; the others give none.
std::optional<std::string> report_failure_episode(FailureEpisode& episode, std::string_view error_code,
                                                  std::uint32_t attempt);

// Closes an active episode with the "episode_end" line "result=passed attempt=<attempt>
// failures=<n>" and starts the count again; none when no episode is active.
std::optional<std::string> end_failure_episode(FailureEpisode& episode, std::uint32_t attempt);

}  // namespace quelto::windows
