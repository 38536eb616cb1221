#include "quelto-windows/link/failure_episode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quelto::windows {
namespace {

using ::testing::StartsWith;

// Each line is a resource probe line: the fixed head, then the counters.
std::string probe_head(const std::string& reason_and_detail) {
  return "resource_probe reason=" + reason_and_detail + " process_handles=";
}

TEST(FailureEpisodeTest, FirstEveryTwentyFifthAndClosingLine) {
  FailureEpisode episode;
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  for (std::uint32_t attempt = 1; attempt <= 60; ++attempt) {
    if (auto line = report_failure_episode(episode, "operation_timed_out", attempt)) {
      lines.emplace_back(attempt, *line);
    }
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, 1u);
  EXPECT_THAT(lines[0].second, StartsWith(probe_head("episode_start error_code=operation_timed_out attempt=1")));
  EXPECT_EQ(lines[1].first, 25u);
  EXPECT_THAT(lines[1].second,
              StartsWith(probe_head("episode_ongoing error_code=operation_timed_out failures=25 attempt=25")));
  EXPECT_EQ(lines[2].first, 50u);
  EXPECT_THAT(lines[2].second,
              StartsWith(probe_head("episode_ongoing error_code=operation_timed_out failures=50 attempt=50")));

  auto end = end_failure_episode(episode, 61);
  ASSERT_TRUE(end.has_value());
  EXPECT_THAT(*end, StartsWith(probe_head("episode_end result=passed attempt=61 failures=60")));
  EXPECT_EQ(episode.failures, 0u);
  EXPECT_FALSE(episode.active);

  // A second success has no episode to close.
  EXPECT_FALSE(end_failure_episode(episode, 62).has_value());

  // The next failure starts a new episode from 1, with the code it brings.
  auto restart = report_failure_episode(episode, "windows_api_failed", 63);
  ASSERT_TRUE(restart.has_value());
  EXPECT_THAT(*restart, StartsWith(probe_head("episode_start error_code=windows_api_failed attempt=63")));
  EXPECT_EQ(episode.failures, 1u);
}

TEST(FailureEpisodeTest, CountSaturatesAtTheLargestValue) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  FailureEpisode episode{.failures = kMax - 1, .active = true};
  // 4294967295 is no multiple of 25: no ongoing line once the count is stuck there.
  EXPECT_FALSE(report_failure_episode(episode, "operation_timed_out", 7).has_value());
  EXPECT_EQ(episode.failures, kMax);
  EXPECT_FALSE(report_failure_episode(episode, "operation_timed_out", 8).has_value());
  EXPECT_EQ(episode.failures, kMax);

  auto end = end_failure_episode(episode, 9);
  ASSERT_TRUE(end.has_value());
  EXPECT_THAT(*end, StartsWith(probe_head("episode_end result=passed attempt=9 failures=4294967295")));
}

}  // namespace
}  // namespace quelto::windows
