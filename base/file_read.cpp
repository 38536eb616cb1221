/*
 * Reads whole files into strings under an optional byte cap and turns OS failures into the
 * program's errors. Both read_whole_file overloads and read_regular_file_at end in read_to_end,
 * which refuses an over-long regular file from its length and enforces the cap again while
 * reading. read_regular_file_at opens without waiting and without following a final link, then
 * refuses anything but a regular file. A process-wide map of injected errno values, filled and
 * emptied by ScopedReadFailureForTests, is checked by read_regular_file_at before it opens
 * anything.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "base/os_error.h"

namespace quelto::base {

namespace {

Error too_large(std::size_t max_bytes) {
  return Error{kErrorFileTooLarge, "file is larger than " + std::to_string(max_bytes) + " bytes"};
}

Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
  // A regular file already longer than the cap is refused unread; the cap still holds while
  // reading, for a file that grows meanwhile and for anything without a length.
  struct stat st {};
  if (max_bytes != kNoFileSizeCap && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // Only the part after the current offset counts: a 100-byte file read from offset 40 with a
    // cap of 50 still has 60 bytes to go, so it is refused unread.
    if (at >= 0 && st.st_size > at && static_cast<std::uint64_t>(st.st_size - at) > max_bytes) {
      return fail(too_large(max_bytes));
    }
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Compares against the room left rather than adding to out.size(), so the sum cannot
      // overflow; with a cap of 10, 8 bytes held and 3 more read, 3 > 2 fails.
      if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
        return fail(too_large(max_bytes));
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return fail(os_error_from_errno(errno));
    }
  }
}

struct FailingReads {
  std::mutex m;
  std::map<std::string, int> errors;
};

FailingReads& failing_reads() {
  // Allocated once and never freed.
  static auto* reads = new FailingReads();
  return *reads;
}

std::optional<int> read_failure_for_tests(const std::string& name) {
  FailingReads& f = failing_reads();
  std::lock_guard guard(f.m);
  // Skips the lookup while no failure is injected.
  if (f.errors.empty()) return std::nullopt;
  auto it = f.errors.find(name);
  if (it == f.errors.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error_from_errno(errno));
  return read_to_end(fd.get(), max_bytes);
}

Result<std::string> read_whole_file(int fd, std::size_t max_bytes) { return read_to_end(fd, max_bytes); }

bool is_not_regular_file(const Error& error) {
  return error.code == kErrorAccessDenied && error.message == kNotRegularFileText;
}

Result<OpenedFile> read_regular_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  if (const auto injected = read_failure_for_tests(name)) return fail(os_error_from_errno(*injected));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW makes a final link
  // fail.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // A socket (or a device with nothing behind it) cannot even be opened.
  if (!fd.valid() && errno == ENXIO) return fail(kErrorAccessDenied, std::string(kNotRegularFileText));
  if (!fd.valid()) return fail(os_error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_from_errno(errno));
  // The same code and text as the ENXIO case, which is exactly what is_not_regular_file matches.
  if (!S_ISREG(st.st_mode)) return fail(kErrorAccessDenied, std::string(kNotRegularFileText));
  auto bytes = read_to_end(fd.get(), max_bytes);
  if (!bytes) return fail(std::move(bytes).error());
  return OpenedFile{.fd = std::move(fd), .bytes = std::move(*bytes)};
}

ScopedReadFailureForTests::ScopedReadFailureForTests(std::string name, int err) : name_(std::move(name)) {
  FailingReads& f = failing_reads();
  std::lock_guard guard(f.m);
  // A second guard for the same name replaces the errno, and whichever guard is destroyed first
  // removes the entry.
  f.errors[name_] = err;
}

ScopedReadFailureForTests::~ScopedReadFailureForTests() {
  FailingReads& f = failing_reads();
  std::lock_guard guard(f.m);
  f.errors.erase(name_);
}

}  // namespace quelto::base
