#pragma once
// Bytes from the kernel's random source, for tokens and identifiers that must not be guessed.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace quelto::base {

// Fills `out` completely (interrupted reads are retried); the OS failure otherwise.
Result<void> fill_random_bytes(std::span<std::uint8_t> out);

}  // namespace quelto::base
