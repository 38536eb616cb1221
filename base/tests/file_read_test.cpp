/*
 * Tests whole-file reads, by path and from an open descriptor, under a size cap, and a reader that
 * accepts only a regular file relative to a directory descriptor. Each failure is checked by its
 * error code, and for some also by its message. Files are written into a fresh ScratchDir. Every
 * case writes to the same name, overwriting the previous contents.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "test-support/scratch_dir.h"

namespace quelto::base {
namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps bytes such as \r\n and \0 exactly as given.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileRead, ReadsEveryByteUpToTheCap) {
  quelto::testing::ScratchDir dir;
  const std::string big(40000, '\xAB');  // more than one read's buffer
  const struct {
    const char* name;
    std::string bytes;
    std::size_t cap;
  } cases[] = {
      {"empty", "", kNoFileSizeCap},
      {"binary", std::string("a\0b\r\n\xFF", 6), kNoFileSizeCap},
      {"exactly at the cap", "12345", 5},
      {"large", big, big.size()},
  };
  for (const auto& c : cases) {
    write(dir / "f", c.bytes);
    auto read = read_whole_file(dir / "f", c.cap);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.bytes) << c.name;
  }
}

// From an open descriptor: from where it stands, capped the same, and left open.
TEST(FileRead, ReadsAnOpenDescriptorToItsEnd) {
  quelto::testing::ScratchDir dir;
  write(dir / "f", "header:body");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Offset 7 skips "header:", leaving the 4 bytes "body", which is exactly the cap.
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
  EXPECT_EQ(read_whole_file(fd, 4).value(), "body");
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // From offset 0 the file is 11 bytes, one over the cap of 10.
  auto over = read_whole_file(fd, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, kErrorFileTooLarge);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "a length over the cap is refused unread";
  EXPECT_EQ(::close(fd), 0);  // still open
}

// Without a length to go by (a pipe), the cap holds while reading.
TEST(FileRead, CapsWhatHasNoLength) {
  int fds[2];
  // The write end closes at the end of the block, so the reader sees end of file after six bytes,
  // one past the cap of 5.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd read_end(fds[0]);
  {
    const UniqueFd write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), "123456", 6), 6);
  }
  auto over = read_whole_file(read_end.get(), 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, kErrorFileTooLarge);
}

TEST(FileRead, FailuresCarryTheirCondition) {
  quelto::testing::ScratchDir dir;
  write(dir / "f", "123456");
  const struct {
    const char* name;
    std::filesystem::path path;
    std::size_t cap;
    std::uint32_t code;
  } cases[] = {
      {"missing file", dir / "none", kNoFileSizeCap, kErrorFileNotFound},
      {"file as a folder", dir / "f" / "x", kNoFileSizeCap, kErrorPathNotFound},
      {"a folder", dir.path(), kNoFileSizeCap, kErrorAccessDenied},  // EISDIR
      {"one byte over the cap", dir / "f", 5, kErrorFileTooLarge},
      {"zero cap", dir / "f", 0, kErrorFileTooLarge},
  };
  for (const auto& c : cases) {
    auto read = read_whole_file(c.path, c.cap);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name << ": " << read.error().message;
  }
  EXPECT_EQ(read_whole_file(dir / "none").error().message, os_error_text(ENOENT));
  // The oversize message states the cap that was exceeded.
  EXPECT_EQ(read_whole_file(dir / "f", 5).error().message, "file is larger than 5 bytes");
}

// What lies where a checked file should be: only a regular file is read, and nothing waits
// on a FIFO that no one writes to.
TEST(FileRead, RegularFileAtRefusesEverythingElse) {
  quelto::testing::ScratchDir dir;
  write(dir / "f", "bytes");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");

  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto read = read_regular_file_at(folder.get(), "f");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->bytes, "bytes");
  // A successful read also returns the descriptor it read from, still open.
  EXPECT_TRUE(read->fd.valid());
  // AT_FDCWD with an absolute path reaches the same file without a directory descriptor.
  EXPECT_EQ(read_regular_file_at(AT_FDCWD, (dir / "f").string())->bytes, "bytes");
  EXPECT_EQ(read_regular_file_at(folder.get(), "f", 4).error().code, kErrorFileTooLarge);

  const struct {
    const char* name;
    std::uint32_t code;
    bool not_regular;  // the reader's own refusal, which callers tell from an OS failure
  } refused[] = {
      {"link", kApplicationErrorBit | ELOOP, false},
      {"fifo", kErrorAccessDenied, true},
      {"folder", kErrorAccessDenied, true},
      {"none", kErrorFileNotFound, false},
  };
  for (const auto& c : refused) {
    auto got = read_regular_file_at(folder.get(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name << ": " << got.error().message;
    EXPECT_EQ(is_not_regular_file(got.error()), c.not_regular) << c.name;
  }
  EXPECT_FALSE(is_not_regular_file(os_error_from_errno(EACCES))) << "an OS refusal is not the reader's";
  EXPECT_EQ(read_regular_file_at(folder.get(), "fifo").error().message, "not a regular file");
}

}  // namespace
}  // namespace quelto::base
