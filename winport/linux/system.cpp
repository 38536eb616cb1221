/*
 * Parses and formats the simulated Windows version as major.minor.build, and answers RtlGetVersion
 * with the version that a World holds.
 */
#include "winport/system.h"

#include <charconv>

#include "winport/world.h"

namespace quelto::winport {

base::Expected<WindowsVersion, std::string> parse_windows_version(std::string_view text) {
  auto bad = [&] {
    std::string message = "\"";
    message += text;
    message += "\" is not a Windows version of the form major.minor.build";
    return base::fail(std::move(message));
  };
  std::uint32_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return bad();
    const std::string_view digits = rest.substr(0, dot);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    // A part too large for 32 bits makes from_chars report out of range, and the text is rejected.
    if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
    rest.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return WindowsVersion{parts[0], parts[1], parts[2]};
}

std::string format_windows_version(const WindowsVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

WindowsVersion rtl_get_version() { return world().windows_version(); }

WindowsVersion rtl_get_version(const World& w) { return w.windows_version(); }

}  // namespace quelto::winport
