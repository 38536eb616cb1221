/*
 * The build identification that diagnostic log lines carry, together with this build's values,
 * which are fixed at compile time as string views.
 */
#pragma once
// The build identification every diagnostic log line carries, and the values compiled
// into this build.

#include <string>
#include <string_view>

namespace quelto::base {

// The defaulted equality compares all five fields.
struct BuildInfo {
  std::string ver;
  std::string build;
  std::string source_revision;
  std::string build_channel;
  std::string release_tag;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

namespace build_values {
inline constexpr std::string_view ver = "0.4.130";
inline constexpr std::string_view build = "unknown";
inline constexpr std::string_view source_revision = "unknown";
inline constexpr std::string_view build_channel = "public-test";
inline constexpr std::string_view release_tag = "public-0.4.130-inapp";
}  // namespace build_values

// Copies each compiled value into an owned string, in the struct's field order.
inline BuildInfo compiled_build_info() {
  return BuildInfo{std::string(build_values::ver), std::string(build_values::build),
                   std::string(build_values::source_revision), std::string(build_values::build_channel),
                   std::string(build_values::release_tag)};
}

}  // namespace quelto::base
