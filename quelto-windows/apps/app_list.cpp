/*
 * Checks and orders lists of application entries. normalize_app_list trims each name and rejects
 * the whole list at its first invalid entry, judged by is_valid_entry and the target rules
 * is_apps_folder_target and is_app_path. It drops any entry whose path repeats an earlier path
 * with ASCII case ignored, then sorts the rest with application_entry_less. The character rules
 * decode UTF-8 through any_char, so a path with ill-formed bytes fails the checks.
 */
#include "quelto-windows/apps/app_list.h"

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "base/unicode.h"

namespace quelto::windows {

namespace {

constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxPathBytes = 8192;
constexpr std::size_t kMaxAppsFolderIdBytes = 4096;

// Whether any character of `text` matches `bad`; ill-formed UTF-8 counts as a match.
template <class Pred>
bool any_char(std::string_view text, Pred bad) {
  // Each step decodes the character at i. A decode failure ends the scan with true, so callers
  // treat ill-formed bytes as a forbidden character.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = base::decode_utf8(text, i);
    if (!c || bad(*c)) return true;
  }
  return false;
}

bool ends_with_app_suffix(std::string_view text) {
  // A text shorter than four bytes cannot hold a suffix. Only the last four bytes are lower-cased,
  // so a path ending in x.EXE yields .exe and passes.
  if (text.size() < 4) return false;
  const std::string tail = base::ascii_to_lower(text.substr(text.size() - 4));
  return tail == ".exe" || tail == ".lnk";
}

bool is_valid_entry(const model::CustomAppPick& app) {
  // The name is measured in bytes, not characters, after normalize_app_list has trimmed it. The
  // path is not trimmed.
  if (app.name.empty() || app.name.size() > kMaxNameBytes) return false;
  const std::string& path = app.path;
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (any_char(path, [](char32_t c) { return is_control_char(c) || c == U'"'; })) return false;
  return is_apps_folder_target(path) || is_app_path(path);
}

}  // namespace

bool case_insensitive_less(std::string_view a, std::string_view b) {
  return base::unicode_to_lower(a) < base::unicode_to_lower(b);
}

bool application_entry_less(const model::CustomAppPick& a, const model::CustomAppPick& b) {
  if (case_insensitive_less(a.name, b.name)) return true;
  if (case_insensitive_less(b.name, a.name)) return false;
  return case_insensitive_less(a.path, b.path);
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_apps_folder_target(std::string_view text) {
  if (!text.starts_with(kAppsFolderTargetPrefix)) return false;
  const std::string_view id = text.substr(kAppsFolderTargetPrefix.size());
  if (id.empty() || id.size() > kMaxAppsFolderIdBytes) return false;
  return !any_char(id, [](char32_t c) { return is_control_char(c) || c == U'"' || c == U'/' || c == U'\\'; });
}

bool is_app_path(std::string_view text) {
  const bool has_separator = text.find('\\') != std::string_view::npos || text.find('/') != std::string_view::npos;
  return has_separator && ends_with_app_suffix(text);
}

AppListResult normalize_app_list(AppList apps) {
  // The count is checked before any entry is looked at, so a list of 2,001 valid entries still
  // fails.
  if (apps.size() > kMaxAppListEntries) return base::fail(std::string("应用列表最多支持 2000 项"));
  struct Kept {
    model::CustomAppPick app;
    std::string key;
  };
  std::vector<Kept> kept;
  std::set<std::string> keys;
  for (model::CustomAppPick& app : apps) {
    app.name = base::unicode_trim(app.name);
    if (!is_valid_entry(app)) return base::fail(std::string("应用列表包含无效的名称或启动目标"));
    std::string key = base::ascii_to_lower(app.path);
    // The first entry with a path wins. For example, C:\A\x.exe followed by c:\a\X.EXE gives one
    // key, so the second entry is skipped.
    if (!keys.insert(key).second) continue;
    kept.push_back(Kept{std::move(app), std::move(key)});
  }
  // Entries equal in both lower-cased texts stay in the byte order of their keys.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return application_entry_less(a.app, b.app); });
  AppList out;
  out.reserve(kept.size());
  for (Kept& k : kept) out.push_back(std::move(k.app));
  return out;
}

}  // namespace quelto::windows
