#pragma once
// A TCP port named in text that comes from outside the program (an environment variable):
// read strictly, so that a typing slip is refused rather than read as some other port.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace quelto::base {

// The port `text` names: decimal digits only, the whole text, 1 to 65535. Nothing for
// anything else ("", "0", "65536", "123x", " 80", "+80", "-1").
inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace quelto::base
