// A process killed at any point of a save leaves settings.json and its last-good copy whole:
// each holds the document before or after the save in flight, never a mix or a cut-off.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app/settings/settings_store.h"
#include "app/settings/tests/settings_test_support.h"
#include "base/file_read.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The number in "remote-<n>" of a settings text; nullopt when the text is not a usable
// settings document.
std::optional<long> saved_number(const fs::path& file) {
  base::Result<std::string> bytes = base::read_whole_file(file);
  if (!bytes) return std::nullopt;
  auto settings = parse_settings_bytes(*bytes);
  if (!settings || !settings->selected_remote_id) return std::nullopt;
  const std::string& id = *settings->selected_remote_id;
  if (id.rfind("remote-", 0) != 0) return std::nullopt;
  return std::stol(id.substr(7));
}

// Saves "remote-<first>", "remote-<first+1>", ... until killed, reporting first that it
// runs (-1), then each completed number on `report`.
[[noreturn]] void save_until_killed(const SettingsStore& store, long first, int report) {
  const long started = -1;
  if (::write(report, &started, sizeof started) != sizeof started) ::_exit(4);
  for (long n = first;; ++n) {
    if (!save_selected_remote(store, "remote-" + std::to_string(n))) ::_exit(3);
    if (::write(report, &n, sizeof n) != sizeof n) ::_exit(4);
  }
}

TEST(SettingsCrashTest, AKilledSaverLeavesTheOldOrTheNewDocument) {
  ScratchDir dir;
  const fs::path config = dir / "config";
  fs::create_directories(config);
  testing::CapturedLog log(dir / "diagnostic.log");
  SettingsStore store = open_settings_store(config / "settings.json");
  store.log = log.get();
  // How long one save takes on this disk (each forces its data to disk, twice), so the kills
  // spread over a few saves: some before the first completes, most inside one.
  const auto timing_start = std::chrono::steady_clock::now();
  for (int i = -5; i <= 0; ++i) ASSERT_TRUE(save_selected_remote(store, "remote-" + std::to_string(i)));
  const auto one_save =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timing_start) / 6;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Until a save has completed, a round that saw none widens the delays: a loaded machine can
  // make the forked saver far slower than the timing above.
  long ceiling_us = std::max<long>(8 * one_save.count(), 20000);

  long current = 0;  // the number in settings.json
  // A few hundred kills, within a bounded share of the test run on a slow disk.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rounds = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() < budget_end; ++rounds) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      save_until_killed(store, current + 1, fds[1]);
    }
    ::close(fds[1]);
    // The kill delay counts from the child's start, not from the fork, which a sanitizer
    // build makes slow.
    long started = 0;
    ASSERT_EQ(::read(fds[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ASSERT_EQ(started, -1);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, ceiling_us)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

    long last_done = current;
    long n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) last_done = n;
    ::close(fds[0]);

    // The save in flight when the kill came is either complete or not there at all.
    const std::optional<long> in_file = saved_number(config / "settings.json");
    const std::optional<long> in_last_good = saved_number(config / "settings.last-good.json");
    ASSERT_TRUE(in_file) << "round " << rounds << ": settings.json is not a whole document";
    ASSERT_TRUE(in_last_good) << "round " << rounds << ": settings.last-good.json is not a whole document";
    ASSERT_TRUE(*in_file == last_done || *in_file == last_done + 1) << "round " << rounds << ": " << *in_file;
    ASSERT_TRUE(*in_last_good == *in_file || *in_last_good == *in_file - 1) << "round " << rounds;
    current = *in_file;
    if (current == 0) ceiling_us = std::min<long>(2 * ceiling_us, 2'000'000);
  }
  EXPECT_GT(current, 0) << "no save completed in any round; one save took " << one_save.count() << " us";

  // What a start then loads is that document, with no recovery.
  auto loaded = load_settings_locked(store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->selected_remote_id, "remote-" + std::to_string(current));
  EXPECT_TRUE(testing::names_starting(config, "settings.corrupt-").empty());
}

}  // namespace
}  // namespace quelto::app::settings
