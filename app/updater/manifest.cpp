/*
 * Turns a parsed JSON manifest into a ReleaseManifest, picks this platform's download from it, and
 * rewrites an RFC 3339 pub_date into the reply's text form. read_release_manifest checks every
 * field that evaluate_manifest later dereferences, including each platform entry's url and
 * signature strings. The platforms pointer it keeps points into the JSON document. A member that
 * is absent or null counts as missing, while a non-string value where text is expected is an
 * error.
 */
#include "app/updater/manifest.h"

#include <cstdio>

namespace quelto::app::updater {
namespace {

// present is true for any non-null member. The result is null both for a missing member and for a
// non-string one, so callers use present to tell the two apart.
const std::string* string_member(const base::json::Value& obj, std::string_view key, bool& present) {
  const base::json::Value* v = obj.get(key);
  present = v != nullptr && !v->is_null();
  return present ? v->as_string() : nullptr;
}

// Reads exactly n digits starting at `at`. Too short a text, or any other character, fails. For
// example, "0312" at 0 with n 4 gives 312.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::string> format_pub_date(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // digits tests its own bounds, so the size test only has to guard the separator reads up to
  // index 18.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // February gets 29 days in a leap year: 2024-02-29 passes, while 2023-02-29 and 2100-02-29 fail.
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
  // A second of 60 is accepted.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::string fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // At most nine fraction digits are kept, so .1234567891 becomes 123456789. A dot with no digit
    // after it fails.
    fraction = std::string(s.substr(start, std::min<std::size_t>(i - start, 9)));
  }
  fraction.resize(9, '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // A zone is required, so text that ends after the time or fraction fails.
  if (i >= s.size()) return std::nullopt;
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    sign = s[i];
    if (!digits(s, i + 1, 2, off_h) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, off_m))
      return std::nullopt;
    if (off_h > 23 || off_m > 59) return std::nullopt;
    // -00:00 is written as +00:00, the same as Z.
    if (off_h == 0 && off_m == 0) sign = '+';
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  char buf[96];
  // Example: "2025-03-01T08:05:09Z" becomes "2025-03-01 8:05:09.0 +00:00:00". The hour is not
  // padded, and the offset always gets seconds of 00.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", year, month, day, hour, minute,
                second, fraction.c_str(), sign, off_h, off_m);
  return std::string(buf);
}

base::Expected<ReleaseManifest, std::string> read_release_manifest(const base::json::Value& doc) {
  if (!doc.is_object()) return base::fail(std::string("manifest is not an object"));
  ReleaseManifest m;
  bool has_version = false;
  bool has_name = false;
  const std::string* version = string_member(doc, "version", has_version);
  const std::string* name = string_member(doc, "name", has_name);
  // Either key may carry the version, but a manifest where both are non-null fails. A non-string
  // value under the key used counts as missing or invalid.
  if (has_version && has_name) return base::fail(std::string("duplicate field `version`"));
  const std::string* text = has_version ? version : name;
  if (text == nullptr) return base::fail(std::string("missing or invalid field `version`"));
  auto parsed = parse_version_trimmed(*text);
  if (!parsed) return base::fail(std::string("invalid version"));
  m.version = std::move(*parsed);

  bool present = false;
  // notes and pub_date are optional. Absent or null leaves them empty, and any other non-string
  // value fails.
  if (const std::string* notes = string_member(doc, "notes", present)) {
    m.notes = *notes;
  } else if (present) {
    return base::fail(std::string("invalid field `notes`"));
  }
  if (const std::string* date = string_member(doc, "pub_date", present)) {
    m.date = format_pub_date(*date);
    if (!m.date) return base::fail(std::string("invalid field `pub_date`"));
  } else if (present) {
    return base::fail(std::string("invalid field `pub_date`"));
  }

  const base::json::Value* platforms = doc.get("platforms");
  if (platforms != nullptr && !platforms->is_null()) {
    const base::json::Object* obj = platforms->as_object();
    if (obj == nullptr) return base::fail(std::string("invalid field `platforms`"));
    // Every entry is checked, not only this platform's, so evaluate_manifest can read the url and
    // signature of whichever entry it finds without tests.
    for (const auto& [key, entry] : *obj) {
      (void)key;
      bool url_present = false;
      bool sig_present = false;
      if (!entry.is_object() || string_member(entry, "url", url_present) == nullptr ||
          string_member(entry, "signature", sig_present) == nullptr)
        return base::fail(std::string("invalid platform entry"));
    }
    m.platforms = platforms;
  } else {
    // Without platforms, the top-level url and signature must both be strings.
    const std::string* url = string_member(doc, "url", present);
    const std::string* signature = string_member(doc, "signature", present);
    if (url == nullptr || signature == nullptr) return base::fail(std::string("missing field `url` or `signature`"));
    m.url = *url;
    m.signature = *signature;
  }
  return m;
}

base::Expected<ManifestEvaluation, std::string> evaluate_manifest(const ReleaseManifest& manifest, const Version& running,
                                                   std::string_view installer_kind) {
  ManifestEvaluation e;
  if (manifest.platforms != nullptr) {
    std::vector<std::string> keys;
    // With kind "nsis" the keys tried are "windows-x86_64-nsis" then "windows-x86_64", and the
    // first present one wins.
    if (!installer_kind.empty()) keys.push_back("windows-x86_64-" + std::string(installer_kind));
    keys.emplace_back("windows-x86_64");
    const base::json::Value* found = nullptr;
    for (const auto& k : keys) {
      found = manifest.platforms->get(k);
      if (found != nullptr) break;
    }
    if (found == nullptr) return base::fail(std::string("the platform was not found in the manifest"));
    e.url = *found->get("url")->as_string();
    e.signature = *found->get("signature")->as_string();
  } else {
    e.url = *manifest.url;
    e.signature = *manifest.signature;
  }
  // Only a strictly greater version counts as newer, so an equal one is no update.
  e.newer = compare_versions(manifest.version, running) > 0;
  e.version = manifest.version.text();
  return e;
}

}  // namespace quelto::app::updater
