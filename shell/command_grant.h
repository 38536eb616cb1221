#pragma once
// Which window may call which built-in ("plugin:...") command, with which scope: the
// access record fixed at build time, and the check the shell runs before every such call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace quelto::shell {

// A glob over labels or URLs: "*" matches any run of characters, "?" one character;
// everything else matches itself. Whether it has wildcards at all is decided once, when
// built, so plain labels compare as strings.
class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) { return a.pattern_ == b.pattern_; }

 private:
  std::string pattern_;
  bool literal_ = true;
};

// Where a call comes from: content the shell serves itself, or another page.
struct CallOrigin {
  bool local = true;
  std::string url;  // the page's URL, for a remote origin

  static CallOrigin local_content() { return {true, {}}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct AllowedOrigin {
  bool local = true;
  std::optional<GlobPattern> remote_url;  // set for a remote entry

  bool admits(const CallOrigin& origin) const;
};

struct AccessEntry {
  AllowedOrigin allowed_origin;
  std::vector<GlobPattern> window_labels;
  std::vector<GlobPattern> webview_labels;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeValues {
  std::vector<base::json::Value> allowed_values;
  std::vector<base::json::Value> denied_values;
};

struct CommandGrant {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed_by_key;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied_by_key;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;
  bool gate_app_commands = false;
};

// The grant of this application: windows "main" and "ai-capsule", local content only;
// `opener_url_scope` (the configuration's opener URL patterns) becomes command scope 1,
// the scope of the main window's "plugin:opener|open_url".
CommandGrant build_command_grant(const std::vector<std::string>& opener_url_scope);

// The entries of `grant` that admit the call; empty means refused. `key` is the full
// command key ("plugin:window|theme") or an application command's name.
std::vector<const AccessEntry*> resolve_command_access(const CommandGrant& grant, std::string_view key,
                                                       std::string_view window_label,
                                                       std::string_view webview_label, const CallOrigin& origin);

// Whether a call of `key` from `origin` is checked against the grant at all: every
// "plugin:" key; an application command only from a remote origin or when
// gate_app_commands is set.
bool is_gated(const CommandGrant& grant, std::string_view key, const CallOrigin& origin);

// The scope values a granted command sees: those of the command scopes of the entries
// that admitted it, plus the global scope of its plug-in.
ScopeValues command_scope_values(const CommandGrant& grant, const std::vector<const AccessEntry*>& entries,
                                 std::string_view plugin);

}  // namespace quelto::shell
