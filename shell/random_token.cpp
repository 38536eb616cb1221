#include "shell/random_token.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/hex.h"
#include "base/random_bytes.h"

namespace quelto::shell {

std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::fill_random_bytes(bytes)) {
    // Without the kernel's random source no token can be trusted; nothing sensible remains.
    std::fputs("shell: getrandom failed\n", stderr);
    std::abort();
  }
  return base::format_hex_bytes(bytes);
}

}  // namespace quelto::shell
