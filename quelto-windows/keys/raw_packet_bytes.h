#pragma once
// Little-endian fields of a Raw Input packet (GetRawInputData's block). `at` and the
// field's width must lie inside `b`.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quelto::windows {

inline std::uint16_t raw_u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t raw_u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t raw_u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(raw_u32_at(b, at)) | (static_cast<std::uint64_t>(raw_u32_at(b, at + 4)) << 32);
}

}  // namespace quelto::windows
