/*
 * Serves the built-in plugin commands. invoke() checks the key against the grant for the calling
 * window and splits it into group and command. run() then dispatches to the window, app, event,
 * opener or theme handlers, each of which returns JSON text or an error message. An empty error
 * marks a granted command that is not served here, and invoke() turns it into the unavailable
 * message. The app theme, the recorded opener actions and the listener counter share m_. Window
 * state comes from WindowHost, and events go out through EventHub.
 */
#include "shell/plugin_commands.h"

#include <cstdio>

#include "base/json/writer.h"

namespace quelto::shell {
namespace {

namespace json = base::json;

// A value the writer cannot serialize comes out as JSON null rather than as an error.
std::string json_text(const json::Value& v) {
  auto text = json::to_compact(v);
  return text ? std::move(*text) : std::string("null");
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string_literal(out, s);
  return out;
}

// Builds the object by hand, so a 800 by 600 size gives {"width":800,"height":600}.
std::string size_json(Size s) {
  return "{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + "}";
}

// Null both when the key is missing and when its value is not a string, so callers treat the two
// cases alike.
const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  return v ? v->as_string() : nullptr;
}

// The target of emit_to: a label, or an object naming one ({"kind": ..., "label": ...}).
std::optional<std::string> target_label(const json::Value* target) {
  if (!target) return std::nullopt;
  if (const std::string* s = target->as_string()) return *s;
  if (const std::string* s = string_arg(*target, "label")) return *s;
  return std::nullopt;
}

}  // namespace

std::string refused_command_message(std::string_view key) {
  return std::string(key) + " not allowed: the access list does not allow this command";
}

std::string unavailable_command_message(std::string_view key) {
  return std::string(key) + " is not available in this shell";
}

void PluginCommands::invoke(std::string_view key, const std::string& label, const Payload& args, Reply reply) {
  const auto entries = resolve_command_access(grant_, key, label, label, CallOrigin::local_content());
  // The matching access entries are kept for the opener's scope check; an empty list refuses the
  // call before the key is even split.
  if (entries.empty()) return reply.err_message(refused_command_message(key));

  // "plugin:<group>|<command>"
  const std::string_view rest = key.substr(std::string_view("plugin:").size());
  // For "plugin:window|title", rest is "window|title", group "window" and command "title". Without
  // a '|', the whole rest is the group and the command is empty.
  const std::size_t bar = rest.find('|');
  const std::string_view group = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  // A raw octet-stream body carries no JSON, so handlers see an empty object instead and report
  // missing arguments as usual.
  static const json::Value kNoArgs = json::Object{};
  const json::Value& json_args = args.is_raw() ? kNoArgs : args.json;
  Answer answer = run(group, command, label, json_args, entries);
  if (!answer) {
    // Turns run()'s empty error into the shared unavailable text; any other error goes back as the
    // handler wrote it.
    if (answer.error().empty()) return reply.err_message(unavailable_command_message(key));
    return reply.err_message(answer.error());
  }
  reply.ok(std::move(*answer));
}

// An empty error means: granted, but not served by this shell.
PluginCommands::Answer PluginCommands::run(std::string_view group, std::string_view command,
                                           const std::string& caller, const json::Value& args,
                                           const std::vector<const AccessEntry*>& entries) {
  if (group == "window" || group == "webview") {
    // Window and web-view commands share one set of answers; start_dragging is accepted and
    // answers null without doing anything.
    if (command == "start_dragging") return std::string("null");  // nothing to drag here
    return window_query(command, caller, args);
  }
  if (group == "app") {
    if (command == "set_app_theme") return set_app_theme(args);
    return app_query(command);
  }
  if (group == "event") return event_command(command, args);
  if (group == "opener") return opener(command, args, entries);
  // An unknown group yields the empty error, so it is reported as unavailable rather than as
  // refused.
  return base::fail(std::string());
}

PluginCommands::Answer PluginCommands::window_query(std::string_view command, const std::string& caller,
                                                    const json::Value& args) {
  if (command == "get_all_windows" || command == "get_all_webviews") {
    json::Array labels;
    // Both listing commands answer with the same array of labels, in the order the host lists
    // them.
    for (const auto& w : windows_.list()) labels.emplace_back(w.label);
    return json_text(labels);
  }
  // Window commands name their window; a page asks about its own by default.
  const std::string* named = string_arg(args, "label");
  const std::string label = named ? *named : caller;
  // A "label" argument lets a page ask about another window. Both the live state and the config
  // must exist, or the call fails naming the label.
  const auto state = windows_.find(label);
  const auto config = windows_.config_of(label);
  if (!state || !config) return base::fail("window not found: " + label);

  // Visibility, focus, size and title come from live state, and scale factor, minimized and
  // enabled are fixed answers. The remaining flags are read from the window's config, not from its
  // current state.
  if (command == "is_visible") return std::string(state->shown ? "true" : "false");
  if (command == "is_focused") return std::string(state->focused ? "true" : "false");
  if (command == "inner_size" || command == "outer_size" || command == "webview_size") return size_json(state->size);
  if (command == "title") return json_string(state->title);
  if (command == "theme") return json_string(theme_name(window_theme(label)));
  if (command == "scale_factor") return std::string("1.0");
  if (command == "is_maximized") return std::string(config->maximized ? "true" : "false");
  if (command == "is_minimized") return std::string("false");
  if (command == "is_fullscreen") return std::string(config->fullscreen ? "true" : "false");
  if (command == "is_decorated") return std::string(config->decorations ? "true" : "false");
  if (command == "is_resizable") return std::string(config->resizable ? "true" : "false");
  if (command == "is_maximizable") return std::string(config->maximizable ? "true" : "false");
  if (command == "is_minimizable") return std::string(config->minimizable ? "true" : "false");
  if (command == "is_closable") return std::string(config->closable ? "true" : "false");
  if (command == "is_always_on_top") return std::string(config->always_on_top ? "true" : "false");
  if (command == "is_enabled") return std::string("true");
  // An unrecognized window command falls through to the empty error, which is reported as
  // unavailable.
  return base::fail(std::string());
}

PluginCommands::Answer PluginCommands::app_query(std::string_view command) {
  if (command == "name") return json_string(config_.product_name);
  if (command == "version") return json_string(config_.version);
  if (command == "identifier") return json_string(config_.identifier);
  if (command == "shell_version") return json_string(kShellVersion);
  return base::fail(std::string());
}

PluginCommands::Answer PluginCommands::event_command(std::string_view command, const json::Value& args) {
  // Listening itself happens on the page's event stream; the shell only numbers listeners.
  if (command == "listen") {
    // Ids start at 1 and increase under m_, so concurrent listen calls never get the same number.
    std::lock_guard lock(m_);
    return std::to_string(next_listener_id_++);
  }
  // unlisten has nothing to release on the shell side and always succeeds.
  if (command == "unlisten") return std::string("null");
  if (command == "emit" || command == "emit_to") {
    const std::string* event = string_arg(args, "event");
    if (!event) return base::fail(std::string("missing event name"));
    const json::Value* payload = args.get("payload");
    // A missing payload is sent as null; any other payload is re-serialized as compact JSON.
    const std::string data = payload ? json_text(*payload) : std::string("null");
    std::optional<std::string> target;
    if (command == "emit_to") {
      // emit_to needs a target, given either as a string or as an object with a "label" string.
      // For plain emit the target stays nullopt.
      target = target_label(args.get("target"));
      if (!target) return base::fail(std::string("missing target"));
    }
    // A false from EventHub::emit is reported as an invalid event name, with the name included.
    if (!events_.emit(*event, data, target)) return base::fail("invalid event name: " + *event);
    return std::string("null");
  }
  return base::fail(std::string());
}

PluginCommands::Answer PluginCommands::opener(std::string_view command, const json::Value& args,
                                              const std::vector<const AccessEntry*>& entries) {
  OpenerAction action;
  action.command = std::string(command);
  // The optional "with" argument is recorded as given for every opener command and is not checked
  // here.
  if (const std::string* with = string_arg(args, "with")) action.with = *with;
  if (command == "open_url") {
    const std::string* url = string_arg(args, "url");
    if (!url) return base::fail(std::string("missing url"));
    // Scope values come from the same access entries that granted the call. A URL must match at
    // least one allowed "url" glob and no denied one, so with no allowed values every URL is
    // refused.
    const ScopeValues scope = command_scope_values(grant_, entries, "opener");
    auto matches = [&](const std::vector<json::Value>& values) {
      for (const auto& v : values) {
        const std::string* pattern = string_arg(v, "url");
        // Scope entries without a string "url" are skipped and match nothing.
        if (pattern && GlobPattern(*pattern).matches(*url)) return true;
      }
      return false;
    };
    if (!matches(scope.allowed_values) || matches(scope.denied_values)) {
      return base::fail("Not allowed to open url " + *url);
    }
    action.target = *url;
  } else if (command == "open_path") {
    const std::string* path = string_arg(args, "path");
    if (!path) return base::fail(std::string("missing path"));
    action.target = *path;
  } else if (command == "reveal_item_in_dir") {
    const std::string* path = string_arg(args, "path");
    if (!path) {
      // The list form names several items; the first one is revealed.
      const json::Value* paths = args.get("paths");
      const json::Array* list = paths ? paths->as_array() : nullptr;
      // A first element that is not a string leaves path null, so the call fails as a missing
      // path.
      if (list && !list->empty()) path = (*list)[0].as_string();
    }
    if (!path) return base::fail(std::string("missing path"));
    action.target = *path;
  } else {
    return base::fail(std::string());
  }
  // Nothing is opened. The log line is written before m_ is taken, and opener_actions() later
  // returns a copy of the list under the same lock.
  std::fprintf(stderr, "shell opener: %s %s\n", action.command.c_str(), action.target.c_str());
  std::lock_guard lock(m_);
  opener_actions_.push_back(std::move(action));
  return std::string("null");
}

PluginCommands::Answer PluginCommands::set_app_theme(const json::Value& args) {
  const json::Value* theme = args.get("theme");
  std::optional<Theme> wanted;
  // A missing or null theme clears the app choice. Any value other than the strings "light" and
  // "dark" is refused, and nothing changes.
  if (theme && !theme->is_null()) {
    const std::string* name = theme->as_string();
    if (name && *name == "light") {
      wanted = Theme::light;
    } else if (name && *name == "dark") {
      wanted = Theme::dark;
    } else {
      return base::fail(std::string("unknown theme"));
    }
  }
  set_theme_from_app(wanted);
  return std::string("null");
}

void PluginCommands::set_theme_from_app(std::optional<Theme> theme) {
  std::vector<std::pair<std::string, Theme>> before;
  // Each window's effective theme is captured before the change, so theme-changed goes only to
  // windows whose theme actually changes. A window with its own configured theme never gets it.
  for (const auto& w : windows_.list()) before.emplace_back(w.label, window_theme(w.label));
  {
    // m_ is held only for the assignment, because window_theme() in the loop below takes m_ again
    // and std::mutex is not recursive.
    std::lock_guard lock(m_);
    app_theme_ = theme;
  }
  for (const auto& [label, old_theme] : before) {
    const Theme now = window_theme(label);
    // The event goes to that window's label alone, with data as a JSON string such as "dark".
    if (now != old_theme) events_.emit(kThemeChangedEvent, json_string(theme_name(now)), label);
  }
}

Theme PluginCommands::window_theme(const std::string& label) const {
  // A window's own configured theme wins over the app theme, and m_ is taken only when there is
  // none.
  if (auto config = windows_.config_of(label); config && config->theme) return *config->theme;
  std::lock_guard lock(m_);
  // Without a choice the window follows the system, which here is light.
  return app_theme_.value_or(Theme::light);
}

std::optional<Theme> PluginCommands::app_theme() const {
  std::lock_guard lock(m_);
  return app_theme_;
}

std::vector<OpenerAction> PluginCommands::opener_actions() const {
  std::lock_guard lock(m_);
  return opener_actions_;
}

}  // namespace quelto::shell
