/*
 * Fills a buffer from getrandom, looping until every byte has come.
 */
#include "base/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

#include "base/os_error.h"

namespace quelto::base {

Result<void> fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_from_errno(errno));
    }
    // getrandom may return fewer bytes than asked, so the next call asks only for the rest.
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quelto::base
