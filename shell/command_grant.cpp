/*
 * Builds the fixed command-permission grant for the two windows and decides whether a call is
 * permitted. Keys have the form "plugin:<group>|<command>", and each key maps to access entries
 * that name an origin kind, label patterns and an optional scope id. resolve_command_access
 * returns the entries that admit a call. command_scope_values collects the values of those
 * entries' scopes plus the plugin's global values. is_gated decides whether the check applies at
 * all.
 */
#include "shell/command_grant.h"

#include <array>
#include <string_view>
#include <utility>

namespace quelto::shell {
namespace {

constexpr std::string_view kCapsuleLabel = "ai-capsule";
constexpr std::string_view kMainLabel = "main";

struct GroupDefaults {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The members of the default permission sets of the nine built-in groups: what both
// windows may call.
const std::array<GroupDefaults, 9>& default_sets() {
  // This is a function-local static, built on first use, so every grant built afterwards reads the
  // same copy.
  static const std::array<GroupDefaults, 9> sets{{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  }};
  return sets;
}

// Each such entry admits local callers only and matches one window label; these labels contain no
// '*' or '?', so they compare exactly.
AccessEntry local_entry(std::string_view window_label, std::optional<std::uint64_t> scope_id = std::nullopt) {
  AccessEntry e;
  e.allowed_origin.local = true;
  e.window_labels.emplace_back(std::string(window_label));
  e.scope_id = scope_id;
  return e;
}

// For example, group "window" and command "title" give "plugin:window|title".
std::string key_of(std::string_view group, std::string_view command) {
  std::string key = "plugin:";
  key += group;
  key += '|';
  key += command;
  return key;
}

// '*' matches any run of characters, including an empty one, and '?' matches exactly one. On a
// mismatch, the last '*' takes one more character and matching resumes after it. For "a*c" against
// "abbc": the 'c' fails against each 'b', the star grows, and the final 'c' matches, so the result
// is true.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative match with backtracking to the last '*'.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

GlobPattern::GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {
  literal_ = pattern_.find_first_of("*?") == std::string::npos;
}

bool GlobPattern::matches(std::string_view text) const {
  if (literal_) return text == pattern_;
  return glob_match(pattern_, text);
}

bool AllowedOrigin::admits(const CallOrigin& origin) const {
  // A local entry admits only local calls. A remote entry needs a non-local origin and a URL
  // pattern that matches, so a remote entry without a pattern admits nothing.
  if (local) return origin.local;
  return !origin.local && remote_url && remote_url->matches(origin.url);
}

CommandGrant build_command_grant(const std::vector<std::string>& opener_url_scope) {
  CommandGrant g;
  // Both windows hold the default sets; the capsule's grant comes first.
  for (const auto& set : default_sets()) {
    for (std::string_view command : set.commands) {
      auto& entries = g.allowed_by_key[key_of(set.group, command)];
      entries.push_back(local_entry(kCapsuleLabel));
      entries.push_back(local_entry(kMainLabel));
    }
  }
  // Beyond the shared sets, dragging is granted only to the capsule, and the theme and opener
  // commands only to main; of these, only open_url carries scope id 1.
  g.allowed_by_key[key_of("window", "start_dragging")].push_back(local_entry(kCapsuleLabel));
  g.allowed_by_key[key_of("app", "set_app_theme")].push_back(local_entry(kMainLabel));
  g.allowed_by_key[key_of("opener", "open_path")].push_back(local_entry(kMainLabel));
  g.allowed_by_key[key_of("opener", "open_url")].push_back(local_entry(kMainLabel, 1));
  g.allowed_by_key[key_of("opener", "reveal_item_in_dir")].push_back(local_entry(kMainLabel));

  // Each URL pattern becomes one allowed value {"url": pattern} in scope 1; an empty list leaves
  // scope 1 with no allowed values.
  ScopeValues open_url_scope;
  for (const auto& pattern : opener_url_scope) {
    base::json::Object value;
    value.set("url", pattern);
    open_url_scope.allowed_values.emplace_back(std::move(value));
  }
  g.command_scopes.emplace(1, std::move(open_url_scope));
  // With this off, is_gated exempts local calls to keys that are not plugin keys.
  g.gate_app_commands = false;
  return g;
}

bool is_gated(const CommandGrant& grant, std::string_view key, const CallOrigin& origin) {
  // Plugin keys are always gated; other keys are gated only for non-local callers or when
  // gate_app_commands is set.
  if (key.starts_with("plugin:")) return true;
  return !origin.local || grant.gate_app_commands;
}

std::vector<const AccessEntry*> resolve_command_access(const CommandGrant& grant, std::string_view key,
                                                       std::string_view window_label,
                                                       std::string_view webview_label, const CallOrigin& origin) {
  std::vector<const AccessEntry*> passing;
  // A denial by key overrides any allow, and the result is empty.
  if (grant.denied_by_key.find(key) != grant.denied_by_key.end()) return passing;
  auto it = grant.allowed_by_key.find(key);
  if (it == grant.allowed_by_key.end()) return passing;
  for (const AccessEntry& entry : it->second) {
    if (!entry.allowed_origin.admits(origin)) continue;
    bool label_ok = false;
    // An entry passes if any of its webview or window label patterns matches, so an entry with
    // neither list never passes.
    for (const auto& p : entry.webview_labels) label_ok = label_ok || p.matches(webview_label);
    for (const auto& p : entry.window_labels) label_ok = label_ok || p.matches(window_label);
    if (label_ok) passing.push_back(&entry);
  }
  return passing;
}

ScopeValues command_scope_values(const CommandGrant& grant, const std::vector<const AccessEntry*>& entries,
                                 std::string_view plugin) {
  ScopeValues out;
  auto append = [&out](const ScopeValues& s) {
    out.allowed_values.insert(out.allowed_values.end(), s.allowed_values.begin(), s.allowed_values.end());
    out.denied_values.insert(out.denied_values.end(), s.denied_values.begin(), s.denied_values.end());
  };
  for (const AccessEntry* e : entries) {
    // Entries without a scope id add nothing, and ids that are missing from command_scopes are
    // skipped. The plugin's global values come after all entry values, and duplicates are kept.
    if (!e->scope_id) continue;
    auto it = grant.command_scopes.find(*e->scope_id);
    if (it != grant.command_scopes.end()) append(it->second);
  }
  auto g = grant.global_scopes.find(plugin);
  if (g != grant.global_scopes.end()) append(g->second);
  return out;
}

}  // namespace quelto::shell
