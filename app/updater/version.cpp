/*
 * Parses version texts of the form major.minor.patch with optional -pre-release and +build
 * identifiers, and orders them. parse_version splits off build metadata at the first +, then the
 * pre-release at the first -, and checks each part. compare_versions orders by the three numbers,
 * then pre-release, then build metadata. Digit identifiers are compared as text by value, so
 * arbitrarily long ones never overflow.
 */
#include "app/updater/version.h"

#include <charconv>

namespace quelto::app::updater {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<unsigned long long> numeric_field(std::string_view s) {
  // Leading zeros (01) are refused, and from_chars refuses a value that does not fit, so an
  // overlong number fails the parse rather than wrapping.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Each dot yields a field, even an empty one: 1..2 gives 1, an empty field and 2, and an empty
// text gives one empty field, which the callers' checks refuse.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    out.emplace_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Compares two all-digit texts by value without overflow: leading zeros skipped, then length, then bytes.
std::strong_ordering compare_digit_strings(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view x = strip(a);
  const std::string_view y = strip(b);
  // After stripping, the longer digit string is the larger value: 100 ranks above 99.
  if (x.size() != y.size()) return x.size() <=> y.size();
  const int c = x.compare(y);
  return c <=> 0;
}

// Identifiers left to right: all-digit ones by value (build metadata: then fewer leading
// zeros first), an all-digit one below any other, others by bytes; then the shorter list below.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                         bool zeros_rank) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (an && bn) {
      o = compare_digit_strings(a[i], b[i]);
      // In build metadata equal values then rank by length: 7 ranks below 007.
      if (o == 0 && zeros_rank) o = a[i].size() <=> b[i].size();
    } else if (an != bn) {
      o = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = a[i].compare(b[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  // When all shared identifiers are equal the shorter list ranks below: alpha below alpha.1.
  return a.size() <=> b.size();
}

std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above its pre-releases.
  if (a.empty() != b.empty()) return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_identifiers(a, b, false);
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return compare_identifiers(a, b, true);  // no build metadata (an empty list) ranks below any
}

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The + is split first, so a - inside build metadata stays there: 1.0.0+b-1 has no pre-release,
  // and 1.0.0-rc-1 has the pre-release rc-1.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const std::vector<std::string> nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  Version v;
  auto major = numeric_field(nums[0]);
  auto minor = numeric_field(nums[1]);
  auto patch = numeric_field(nums[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    v.pre = split_dots(pre);
    for (const auto& id : v.pre) {
      if (!identifier_chars(id)) return std::nullopt;
      // Pre-release numbers may not have leading zeros (rc.01 fails), while build identifiers may
      // (+007 passes).
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
  }
  if (has_build) {
    v.build = split_dots(build);
    for (const auto& id : v.build) {
      if (!identifier_chars(id)) return std::nullopt;
    }
  }
  return v;
}

std::string_view trim_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::optional<Version> parse_version_trimmed(std::string_view text) { return parse_version(trim_leading_v(text)); }

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  if (auto o = compare_pre(a.pre, b.pre); o != 0) return o;
  // Versions differing only in build metadata are not equal here: 1.0.0 ranks below 1.0.0+1.
  return compare_build(a.build, b.build);
}

}  // namespace quelto::app::updater
