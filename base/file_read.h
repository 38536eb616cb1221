#pragma once
// Whole-file reads with OS failures in the program's terms (see base/os_error.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quelto::base {

// ERROR_FILE_TOO_LARGE: the file holds more than the reader was willing to take.
inline constexpr std::uint32_t kErrorFileTooLarge = 223;

inline constexpr std::size_t kNoFileSizeCap = std::numeric_limits<std::size_t>::max();

// The whole contents of `path`, opened close-on-exec. An OS failure carries its condition
// and strerror's text (a missing file or folder is kErrorFileNotFound / kErrorPathNotFound);
// a file longer than `max_bytes` gives kErrorFileTooLarge, "file is larger than <n> bytes"
// (a regular file whose length already says so is refused without reading it; the cap also
// holds for a file that grows while it is read).
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes = kNoFileSizeCap);
// The same from an open descriptor (from where it stands to the end); the descriptor stays
// open.
Result<std::string> read_whole_file(int fd, std::size_t max_bytes = kNoFileSizeCap);

// A regular file read whole, with the descriptor it was read through (still open, so the
// caller can see later whether the file changed or was replaced).
struct OpenedFile {
  UniqueFd fd;
  std::string bytes;
};

// The refusal of read_regular_file_at for anything that is not a regular file.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
bool is_not_regular_file(const Error& error);

// Opens `name` relative to the folder `dir_fd` (AT_FDCWD: the working folder; an absolute
// name ignores it) close-on-exec, never through a link in its last part and never waiting
// on a FIFO or device, and reads it whole. A link fails with its OS condition; anything
// else that is not a regular file is refused (kErrorAccessDenied, "not a regular file");
// a file longer than `max_bytes` fails as in read_whole_file.
Result<OpenedFile> read_regular_file_at(int dir_fd, const std::string& name, std::size_t max_bytes = kNoFileSizeCap);

// While alive, every read_regular_file_at of `name` (spelled as the reader spells it) fails
// with `err`'s condition before anything is opened, as a file the system cannot open right
// now (tests only).
class ScopedReadFailureForTests {
 public:
  ScopedReadFailureForTests(std::string name, int err);
  ~ScopedReadFailureForTests();
  ScopedReadFailureForTests(const ScopedReadFailureForTests&) = delete;
  ScopedReadFailureForTests& operator=(const ScopedReadFailureForTests&) = delete;

 private:
  std::string name_;
};

}  // namespace quelto::base
