#include "base/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "test-support/scratch_dir.h"

namespace quelto::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

// Every sleep returns at once, moving the clock to its deadline; the sleeps are recorded.
class SteppingClock final : public Clock {
 public:
  Instant now() const override { return now_; }
  WallTime wall_now() const override { return {}; }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Instant deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return true;
    sleeps.push_back(deadline - now_);
    now_ = deadline;
    return ready();
  }

  std::vector<Duration> sleeps;

 private:
  Instant now_{};
};

// Rename attempts fail with the given errno values in turn; once they run out, attempts
// go through to the real rename.
struct ScriptedRename {
  explicit ScriptedRename(std::vector<int> failures)
      : hook([this, failures = std::move(failures)](const fs::path& from, const fs::path& to) {
          const std::size_t n = attempts++;
          if (n < failures.size()) return failures[n];
          return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        }) {}

  std::atomic<std::size_t> attempts{0};
  ScopedRenameHookForTests hook;
};

TEST(AtomicWriteSibling, ReplacesTheExtensionWithPending) {
  const struct {
    const char* target;
    const char* sibling;
  } cases[] = {
      {"/cfg/settings.json", "/cfg/settings.pending"},
      {"/cfg/settings.last-good.json", "/cfg/settings.last-good.pending"},
      {"/cfg/.radezer_subtitle_pos.json", "/cfg/.radezer_subtitle_pos.pending"},
      {"/cfg/.profile", "/cfg/.profile.pending"},
      {"/cfg/README", "/cfg/README.pending"},
      {"/cfg.d/marker", "/cfg.d/marker.pending"},  // a dot in the folder is no extension
      {"/cfg/name.", "/cfg/name.pending"},
      {"relative.json", "relative.pending"},
      // The sibling must never be the target itself.
      {"/cfg/a.pending", "/cfg/a.pending.tmp"},
      {"/cfg/.pending", "/cfg/.pending.pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_write_sibling(c.target), fs::path(c.sibling)) << c.target;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  SteppingClock clock;
  fs::path target = dir / "settings.json";
  fs::path sibling = dir / "settings.pending";
};

TEST_F(AtomicWriteTest, ReplacesTheContentsExactly) {
  write_file(target, "old contents that are longer than the new ones");
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}", clock));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_TRUE(clock.sleeps.empty());

  const std::uint8_t bytes[] = {0x00, 0xFF, 0x0A, 0x00};
  ASSERT_TRUE(write_file_atomic(target, std::span<const std::uint8_t>(bytes), clock));
  EXPECT_EQ(read_file(target), std::string("\0\xFF\n\0", 4));

  ASSERT_TRUE(write_file_atomic(target, "", clock));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicWriteTest, CreatesAMissingTargetPrivately) {
  ASSERT_TRUE(write_file_atomic(target, "new", clock));
  EXPECT_EQ(read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWriteTest, ReusesALeftoverSibling) {
  write_file(sibling, std::string(4096, 'x'));
  write_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new", clock));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(sibling));
}

TEST_F(AtomicWriteTest, WritesAPendingTargetThroughItsOwnSibling) {
  const fs::path pending = dir / "queue.pending";
  write_file(pending, "old");
  ASSERT_TRUE(write_file_atomic(pending, "new", clock));
  EXPECT_EQ(read_file(pending), "new");
  EXPECT_FALSE(fs::exists(dir / "queue.pending.tmp"));
}

TEST_F(AtomicWriteTest, OpenFailureIsReturnedAtOnce) {
  write_file(dir / "file", "");
  const struct {
    fs::path target;
    std::uint32_t code;
    int err;
  } cases[] = {
      {dir / "missing" / "settings.json", kErrorFileNotFound, ENOENT},
      {dir / "file" / "settings.json", kErrorPathNotFound, ENOTDIR},
  };
  for (const auto& c : cases) {
    ScriptedRename rename({});
    Result<void> result = write_file_atomic(c.target, "new", clock);
    ASSERT_FALSE(result) << c.target;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message,
              std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.code) + ")");
    EXPECT_EQ(rename.attempts, 0u);
    EXPECT_FALSE(fs::exists(c.target.parent_path() / "settings.pending"));
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(AtomicWriteTest, RefusesASiblingPlantedAsALink) {
  const fs::path victim = dir / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, sibling);
  Result<void> result = write_file_atomic(target, "new", clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, win32_error_from_errno(ELOOP));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicWriteTest, RetriesARefusedRenameUntilItSucceeds) {
  for (const int err : {EACCES, EPERM, EBUSY, ETXTBSY}) {
    write_file(target, "old");
    clock.sleeps.clear();
    ScriptedRename rename({err, err, err});
    ASSERT_TRUE(write_file_atomic(target, "new", clock)) << err;
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(rename.attempts, 4u);
    EXPECT_EQ(clock.sleeps, std::vector<Clock::Duration>(3, milliseconds(10)));
  }
}

TEST_F(AtomicWriteTest, GivesUpAfterTenAttemptsWithTheRenameHresult) {
  const struct {
    int err;
    std::uint32_t code;
    const char* hresult;
  } cases[] = {
      {EACCES, kErrorAccessDenied, "-2147024891"},
      {EBUSY, kErrorSharingViolation, "-2147024864"},
  };
  for (const auto& c : cases) {
    write_file(target, "old");
    clock.sleeps.clear();
    ScriptedRename rename(std::vector<int>(100, c.err));
    Result<void> result = write_file_atomic(target, "new", clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, std::string(std::strerror(c.err)) + " (os error " + c.hresult + ")");
    EXPECT_EQ(rename.attempts, 10u);
    EXPECT_EQ(clock.sleeps, std::vector<Clock::Duration>(9, milliseconds(10)));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(sibling), "new");  // left for the next write to reuse
  }
}

TEST_F(AtomicWriteTest, OtherRenameFailuresAreNotRetried) {
  for (const int err : {EXDEV, ENOENT, ENOSPC}) {
    write_file(target, "old");
    ScriptedRename rename({err});
    Result<void> result = write_file_atomic(target, "new", clock);
    ASSERT_FALSE(result) << err;
    EXPECT_EQ(result.error().code, win32_error_from_errno(err));
    EXPECT_EQ(result.error().message, std::string(std::strerror(err)) + " (os error " +
                                          std::to_string(hresult_from_win32(win32_error_from_errno(err))) + ")");
    EXPECT_EQ(rename.attempts, 1u);
    EXPECT_EQ(read_file(target), "old");
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(AtomicWriteTest, AnUnmappedRenameFailurePrintsItsHresult) {
  ScriptedRename rename({EXDEV});  // 0x20000012 → 0x80070012
  Result<void> result = write_file_atomic(target, "new", clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, std::string(std::strerror(EXDEV)) + " (os error -2147024878)");
}

// Writers of one target share its sibling: in this process they must take turns, also when
// they spell the folder differently. Each rename checks that the sibling holds exactly one
// writer's complete contents.
TEST_F(AtomicWriteTest, ConcurrentWritersOfOneTargetNeverInterleave) {
  std::atomic<int> torn{0};
  ScopedRenameHookForTests hook([&](const fs::path& from, const fs::path& to) {
    const std::string staged = read_file(from);
    if (staged.size() != 64 * 1024 || staged.find_first_not_of(staged[0]) != std::string::npos) ++torn;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  const fs::path spellings[] = {target, dir / "." / "settings.json"};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      const std::string contents(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 10; ++i) {
        if (!write_file_atomic(spellings[(w + i) % 2], contents, clock)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failures, 0);
  const std::string final_contents = read_file(target);
  EXPECT_EQ(final_contents.size(), 64u * 1024);
}

}  // namespace
}  // namespace quelto::base
