#pragma once
// The installer's progress reports on its standard output: a line that, trimmed of white
// space at both ends, is a decimal integer from 0 to 255 with an optional leading "+".

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelto::app::components {

// The reported value (0 to 255), or none for any other line (also one that is not UTF-8).
std::optional<std::uint8_t> parse_progress_line(std::string_view line);

// The percent a report sets: the value, at most 100.
inline std::uint8_t progress_percent(std::uint8_t value) { return value > 100 ? std::uint8_t{100} : value; }

}  // namespace quelto::app::components
