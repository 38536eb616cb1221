/*
 * Reads a whole file through POSIX calls and checks UTF-8 byte by byte against the well-formedness
 * rules.
 */
#include "app/settings/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace quelto::app::settings {

base::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::os_error_from_errno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    // A read interrupted by a signal (EINTR) is retried; any other error closes the descriptor and
    // fails.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return base::fail(base::os_error_from_errno(err));
    }
  }
  ::close(fd);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF fall to the else and fail: bare continuation bytes,
    // two-byte overlongs and values past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    // The lead needs `extra` continuation bytes after it; E2 82 AC passes: extra=2, 0x82 and 0xAC
    // both within 0x80–0xBF.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace quelto::app::settings
