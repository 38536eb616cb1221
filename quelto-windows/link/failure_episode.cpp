/*
 * Counts a worker's connect failures in its FailureEpisode and picks which failures produce a
 * resource snapshot line. report_failure_episode opens the episode on its first failure and
 * reports every 25th count after that. end_failure_episode closes the episode and zeroes the
 * count. Both change the caller's episode, so one connect loop calls them in turn.
 */
#include "quelto-windows/link/failure_episode.h"

#include <limits>

#include "quelto-windows/resource_probe.h"

namespace quelto::windows {

std::optional<std::string> report_failure_episode(FailureEpisode& episode, std::string_view error_code,
                                                  std::uint32_t attempt) {
  // The count saturates at the uint32 maximum. There failures % 25 stays at 20, so an episode that
  // long gives no further ongoing lines.
  if (episode.failures < std::numeric_limits<std::uint32_t>::max()) ++episode.failures;
  const std::string code(error_code);
  if (!episode.active) {
    episode.active = true;
    return collect_process_resource_snapshot("episode_start",
                                             "error_code=" + code + " attempt=" + std::to_string(attempt));
  }
  // The count includes the opening failure: failure 1 gives the start line, and failures 25, 50
  // and so on give ongoing lines.
  if (episode.failures % 25 == 0) {
    return collect_process_resource_snapshot("episode_ongoing", "error_code=" + code + " failures=" +
                                                                    std::to_string(episode.failures) +
                                                                    " attempt=" + std::to_string(attempt));
  }
  return std::nullopt;
}

std::optional<std::string> end_failure_episode(FailureEpisode& episode, std::uint32_t attempt) {
  if (!episode.active) return std::nullopt;
  const std::uint32_t failures = episode.failures;
  episode.failures = 0;
  episode.active = false;
  return collect_process_resource_snapshot(
      "episode_end", "result=passed attempt=" + std::to_string(attempt) + " failures=" + std::to_string(failures));
}

}  // namespace quelto::windows
