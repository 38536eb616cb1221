#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace quelto::base {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_from_errno(errno));
    }
    if (n == 0) return fail(os_error_from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quelto::base
