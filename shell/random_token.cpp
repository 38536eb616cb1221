#include "shell/random_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/hex.h"

namespace quelto::shell {

std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no token can be trusted; nothing sensible remains.
      std::fputs("shell: getrandom failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return base::format_hex_bytes(bytes);
}

}  // namespace quelto::shell
