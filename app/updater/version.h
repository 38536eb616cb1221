#pragma once
// Release versions: SemVer 2.0.0 syntax, and the total order the updater uses both for "is
// this manifest newer" and for picking the newest feed entry. Unlike SemVer precedence the
// order also ranks build metadata, so two distinct versions never compare equal.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::app::updater {

struct Version {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre;    // identifiers after "-"
  std::vector<std::string> build;  // segments after "+"

  // major.minor.patch[-pre][+build]
  std::string text() const;
};

// Strict SemVer 2.0.0 syntax (no leading "v", no leading zeros in numeric fields).
std::optional<Version> parse_version(std::string_view text);
// The same after removing every leading "v".
std::optional<Version> parse_version_trimmed(std::string_view text);
std::string_view trim_leading_v(std::string_view text);

std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace quelto::app::updater
