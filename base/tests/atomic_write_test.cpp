/*
 * Tests write_file_atomic from outside. The target must hold exactly the new bytes, and each write
 * must stage them in its own 0600 file named "<target>.<16 hex digits>.pending", rename that file
 * over the target, and leave nothing else in the folder. SteppingClock makes retry waits instant
 * and records them. ScriptedRename, through ScopedRenameHookForTests, makes chosen rename attempts
 * fail with given errno values. Together they pin the retry rule: EACCES, EPERM, EBUSY and ETXTBSY
 * are retried up to ten attempts with 10 ms between them, while the other failures tried (EXDEV,
 * ENOENT, ENOSPC) end the write at the first attempt.
 */
#include "base/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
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
  // When the predicate already holds, nothing is recorded. Otherwise the wait's length is
  // recorded, the clock jumps to the deadline and the predicate decides the result, so a predicate
  // nobody makes true yields false.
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
          // Each call takes its own index atomically, so concurrent writers still consume the list
          // in order and the count stays exact.
          const std::size_t n = attempts++;
          if (n < failures.size()) return failures[n];
          return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        }) {}

  // Declared before `hook`, so it is constructed first and destroyed after the hook is gone, while
  // the lambda can still reach it.
  std::atomic<std::size_t> attempts{0};
  ScopedRenameHookForTests hook;
};

class AtomicWriteTest : public ::testing::Test {
 protected:
  // What the folder holds, by name: a write leaves nothing but its target behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // Sorted, so comparisons do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir;
  SteppingClock clock;
  // Initialised after `dir`, which comes first in declaration order and so already exists.
  fs::path target = dir / "settings.json";
};

TEST_F(AtomicWriteTest, ReplacesTheContentsExactly) {
  write_file(target, "old contents that are longer than the new ones");
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}", clock));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(clock.sleeps.empty());

  const std::uint8_t bytes[] = {0x00, 0xFF, 0x0A, 0x00};
  ASSERT_TRUE(write_file_atomic(target, std::span<const std::uint8_t>(bytes), clock));
  // The length is given, so the embedded zero bytes are part of the expected contents.
  EXPECT_EQ(read_file(target), std::string("\0\xFF\n\0", 4));

  ASSERT_TRUE(write_file_atomic(target, "", clock));
  EXPECT_TRUE(fs::exists(target));
  // Empty contents still leave a file, of size zero.
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicWriteTest, CreatesAMissingTargetPrivately) {
  ASSERT_TRUE(write_file_atomic(target, "new", clock));
  EXPECT_EQ(read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each write stages its bytes in a file of its own, with a name nobody could have guessed,
// created by the write itself (never through a link), owner-only.
TEST_F(AtomicWriteTest, EachWriteStagesInAFreshPrivateTemporary) {
  std::vector<fs::path> staged;
  ScopedRenameHookForTests hook([&](const fs::path& from, const fs::path& to) {
    staged.push_back(from);
    struct stat st {};
    // lstat, so a staged name that was a link would show up as not regular.
    EXPECT_EQ(::lstat(from.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  ASSERT_TRUE(write_file_atomic(target, "one", clock));
  ASSERT_TRUE(write_file_atomic(target, "two", clock));
  ASSERT_EQ(staged.size(), 2u);
  const std::regex form(R"(settings\.json\.[0-9a-f]{16}\.pending)");
  for (const fs::path& p : staged) {
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), form)) << p;
  }
  // Two writes to one target never reuse a staged name.
  EXPECT_NE(staged[0], staged[1]);
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

// Links, files and folders planted at the names a writer might use neither stop the write
// nor are written through.
TEST_F(AtomicWriteTest, NothingPlantedBesideTheTargetStopsAWrite) {
  const fs::path victim = dir / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, dir / "settings.pending");
  fs::create_symlink(victim, dir / "settings.json.tmp");
  fs::create_directory(dir / "settings.json.pending");
  write_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new", clock));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(victim), "keep");
  // Every planted entry is still there and unchanged, and no staged file remains.
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.json.pending", "settings.json.tmp",
                                               "settings.pending", "victim"}));
}

// A target named like a temporary is written like any other.
TEST_F(AtomicWriteTest, WritesATargetNamedPending) {
  const fs::path pending = dir / "queue.pending";
  write_file(pending, "old");
  ASSERT_TRUE(write_file_atomic(pending, "new", clock));
  EXPECT_EQ(read_file(pending), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"queue.pending"});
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
    // No scripted failures: it only counts attempts.
    ScriptedRename rename({});
    Result<void> result = write_file_atomic(c.target, "new", clock);
    ASSERT_FALSE(result) << c.target;
    EXPECT_EQ(result.error().code, c.code);
    // An open failure prints its condition code, here 2 or 3, not the HRESULT form that the rename
    // failures below print.
    EXPECT_EQ(result.error().message,
              std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.code) + ")");
    // The write stops before any rename is tried, and no wait is made.
    EXPECT_EQ(rename.attempts, 0u);
    EXPECT_FALSE(fs::exists(c.target));
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(AtomicWriteTest, RetriesARefusedRenameUntilItSucceeds) {
  // EACCES and EPERM map to kErrorAccessDenied, and EBUSY and ETXTBSY to kErrorSharingViolation;
  // all four are retried.
  for (const int err : {EACCES, EPERM, EBUSY, ETXTBSY}) {
    write_file(target, "old");
    clock.sleeps.clear();
    ScriptedRename rename({err, err, err});
    ASSERT_TRUE(write_file_atomic(target, "new", clock)) << err;
    EXPECT_EQ(read_file(target), "new");
    // Three refusals then success: four attempts, with one 10 ms wait after each refusal.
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
  // The expected text traces hresult_from_win32: 5 becomes 0x80070005, printed -2147024891, and 32
  // becomes 0x80070020, printed -2147024864.
  for (const auto& c : cases) {
    write_file(target, "old");
    clock.sleeps.clear();
    ScriptedRename rename(std::vector<int>(100, c.err));
    Result<void> result = write_file_atomic(target, "new", clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, std::string(std::strerror(c.err)) + " (os error " + c.hresult + ")");
    EXPECT_EQ(rename.attempts, 10u);
    // Ten attempts mean nine waits, since none follows the last refusal.
    EXPECT_EQ(clock.sleeps, std::vector<Clock::Duration>(9, milliseconds(10)));
    // Giving up leaves the old contents in place.
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});  // the temporary is gone
  }
}

TEST_F(AtomicWriteTest, OtherRenameFailuresAreNotRetried) {
  for (const int err : {EXDEV, ENOENT, ENOSPC}) {
    write_file(target, "old");
    ScriptedRename rename({err});
    Result<void> result = write_file_atomic(target, "new", clock);
    ASSERT_FALSE(result) << err;
    // ENOENT maps to 2 and ENOSPC to 112, while EXDEV has no mapping and keeps its number under
    // bit 29.
    EXPECT_EQ(result.error().code, win32_error_from_errno(err));
    EXPECT_EQ(result.error().message, std::string(std::strerror(err)) + " (os error " +
                                          std::to_string(hresult_from_win32(win32_error_from_errno(err))) + ")");
    EXPECT_EQ(rename.attempts, 1u);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(AtomicWriteTest, AnUnmappedRenameFailurePrintsItsHresult) {
  ScriptedRename rename({EXDEV});  // 0x20000012 → 0x80070012
  Result<void> result = write_file_atomic(target, "new", clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, std::string(std::strerror(EXDEV)) + " (os error -2147024878)");
}

// Writers of one target at the same time, also when they spell the folder differently:
// each rename finds exactly one writer's complete contents in what it renames.
TEST_F(AtomicWriteTest, ConcurrentWritersOfOneTargetNeverInterleave) {
  std::atomic<int> torn{0};
  ScopedRenameHookForTests hook([&](const fs::path& from, const fs::path& to) {
    const std::string staged = read_file(from);
    // A staged file counts as torn unless it is 64 KiB of one writer's letter.
    if (staged.size() != 64 * 1024 || staged.find_first_not_of(staged[0]) != std::string::npos) ++torn;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  // Both spellings name the same file, so writers using either still compete for one target.
  const fs::path spellings[] = {target, dir / "." / "settings.json"};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      const std::string contents(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 10; ++i) {
        // Writer w alternates spellings across its ten writes, starting with index w % 2.
        if (!write_file_atomic(spellings[(w + i) % 2], contents, clock)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failures, 0);
  const std::string final_contents = read_file(target);
  // Whichever writer renamed last, the target holds one complete 64 KiB contents.
  EXPECT_EQ(final_contents.size(), 64u * 1024);
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

// The tests' way to make one target's writes fail: that target only, in any spelling of
// its folder, while the object lives.
TEST_F(AtomicWriteTest, AFailureForTestsHitsOnlyItsTargetWhileAlive) {
  write_file(target, "old");
  {
    // The failure is registered under a spelling with "." and still hits writes to `target`.
    ScopedAtomicWriteFailureForTests failing(dir / "." / "settings.json", EISDIR);
    Result<void> result = write_file_atomic(target, "new", clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kErrorAccessDenied);
    // EISDIR maps to kErrorAccessDenied, and the message prints code 5 directly.
    EXPECT_EQ(result.error().message, std::string(std::strerror(EISDIR)) + " (os error 5)");
    EXPECT_EQ(read_file(target), "old");
    // Another target in the same folder is unaffected.
    EXPECT_TRUE(write_file_atomic(dir / "other.json", "x", clock));
  }
  // Once `failing` is destroyed, the same target writes normally.
  EXPECT_TRUE(write_file_atomic(target, "new", clock));
  EXPECT_EQ(read_file(target), "new");
}

}  // namespace
}  // namespace quelto::base
