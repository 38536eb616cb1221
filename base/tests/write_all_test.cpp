#include "base/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "test-support/scratch_dir.h"

namespace quelto::base {
namespace {

std::atomic<int> g_write_all_signals{0};

void count_signal(int) { g_write_all_signals.fetch_add(1, std::memory_order_relaxed); }

// Installs a handler for SIGUSR2 without SA_RESTART, so a blocked write() the signal reaches
// returns early: with the bytes it took so far, or with EINTR when it took none.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR2, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR2, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

TEST(WriteAll, DeliversEveryByteInOrderThroughShortWritesAndInterruptions) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // The smallest pipe the system allows, so the writer blocks again and again.
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);

  std::string payload(512 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);

  InterruptingSignal interrupting;
  g_write_all_signals = 0;
  std::atomic<bool> done{false};
  Result<void> written;
  std::thread writer([&] {
    written = write_all(write_end.get(), payload);
    write_end.reset();
    done = true;
  });

  // Small reads, each after a signal to the writer, which is blocked on the full pipe most of
  // the time: its write() calls come back short or interrupted.
  std::string received;
  char buf[1500];
  for (;;) {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR2);
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ASSERT_EQ(errno, EINTR) << std::strerror(errno);
      continue;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();

  ASSERT_TRUE(written) << written.error().message;
  EXPECT_GT(g_write_all_signals.load(), 0);
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload) << "bytes lost, repeated or out of order";
}

TEST(WriteAll, AtAnOffsetWritesInPlaceAndLeavesThePositionAlone) {
  char name[] = "/tmp/quelto-write-all-XXXXXX";
  UniqueFd fd(::mkostemp(name, O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  ::unlink(name);
  ASSERT_TRUE(write_all(fd.get(), "0123456789"));
  ASSERT_TRUE(write_all_at(fd.get(), "ab", 4));
  ASSERT_TRUE(write_all_at(fd.get(), "xyz", 12));  // past the end: the gap reads as zeros
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
  char back[15] = {};
  ASSERT_EQ(::pread(fd.get(), back, sizeof back, 0), 15);
  EXPECT_EQ(std::string(back, sizeof back), std::string("0123ab6789\0\0xyz", 15));
  auto closed = write_all_at(-1, "x", 0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, win32_error_from_errno(EBADF));
}

TEST(WriteAll, AFailedWriteGivesItsConditionAndText) {
  const struct {
    const char* name;
    const char* path;
    int flags;
    int err;
  } cases[] = {
      {"a full device", "/dev/full", O_WRONLY, ENOSPC},
      {"a descriptor open for reading", "/dev/null", O_RDONLY, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(::open(c.path, c.flags | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << c.path << ": " << std::strerror(errno);
    auto r = write_all(fd.get(), "bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, win32_error_from_errno(c.err));
    EXPECT_EQ(r.error().message, os_error_text(c.err));
  }
}

// Create-new: the bytes on disk, owner-only; whatever already has the name (a file, a link
// even to nothing) fails as "already exists" and stays as it was.
TEST(WriteNewFileSynced, CreatesOwnerOnlyAndNeverReplaces) {
  quelto::testing::ScratchDir dir;
  ASSERT_TRUE(write_new_file_synced(dir / "new", "bytes"));
  EXPECT_EQ(quelto::testing::read_file(dir / "new"), "bytes");
  EXPECT_EQ(quelto::testing::mode_of(dir / "new"), 0600u);

  quelto::testing::write_file(dir / "old", "kept");
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"old", "link", "new"}) {
    auto again = write_new_file_synced(dir / name, "other");
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().code, kErrorAlreadyExists) << name;
  }
  EXPECT_EQ(quelto::testing::read_file(dir / "old"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));

  auto nowhere = write_new_file_synced(dir / "missing" / "file", "bytes");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code, kErrorFileNotFound);
}

}  // namespace
}  // namespace quelto::base
