#include "base/sha256.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/hex.h"

namespace quelto::base {

std::string sha256_hex(std::string_view bytes) {
  // Once, whichever thread comes first. The digest needs nothing that could fail to be set
  // up, so the outcome does not matter here.
  static const int initialised = sodium_init();
  (void)initialised;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return format_hex_bytes(digest);
}

}  // namespace quelto::base
