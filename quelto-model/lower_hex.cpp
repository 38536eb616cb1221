/*
 * Produces the digest hex text through the base formatter.
 */
#include "quelto-model/lower_hex.h"

#include "base/hex.h"

namespace quelto::model {

std::string to_lower_hex(std::span<const unsigned char> bytes) { return base::format_hex_bytes(bytes); }

}  // namespace quelto::model
