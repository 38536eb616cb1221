#pragma once
// The built-in ("plugin:...") commands the stand-in serves: app theme, window theme and its
// change event, the opener (recorded, not carried out), window dragging, event
// listen/emit, and the read-only window, web-view and app queries. A granted command not
// served here answers that it is not available in this shell.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_grant.h"
#include "shell/config.h"
#include "shell/event_hub.h"
#include "shell/ipc.h"
#include "shell/window_host.h"

namespace quelto::shell {

// Sent to every window when the effective window theme changes; data "light" or "dark".
inline constexpr std::string_view kThemeChangedEvent = "theme-changed";
// The stand-in shell's own version (answer of "plugin:app|shell_version").
inline constexpr std::string_view kShellVersion = "1.0.0";

// What the opener was asked to do. Nothing is opened here: the request is recorded and
// written to standard error.
struct OpenerAction {
  std::string command;  // "open_url", "open_path", "reveal_item_in_dir"
  std::string target;   // the URL or path
  std::optional<std::string> with;

  friend bool operator==(const OpenerAction&, const OpenerAction&) = default;
};

// The error text of a refused call.
std::string refused_command_message(std::string_view key);
// The error text of a granted command this shell does not serve.
std::string unavailable_command_message(std::string_view key);

class PluginCommands {
 public:
  PluginCommands(const AppConfig& config, const CommandGrant& grant, WindowHost& windows, EventHub& events)
      : config_(config), grant_(grant), windows_(windows), events_(events) {}

  // Checks `key` for the window `label` against the grant and runs it, answering through
  // `reply`.
  void invoke(std::string_view key, const std::string& label, const Payload& args, Reply reply);

  std::optional<Theme> app_theme() const;
  std::vector<OpenerAction> opener_actions() const;
  // The back end's own change of the application theme (none: follow the system), with the
  // theme-changed event of every window whose theme changes.
  void set_theme_from_app(std::optional<Theme> theme);

 private:
  using Answer = base::Expected<std::string, std::string>;  // JSON text / error message

  Answer run(std::string_view group, std::string_view command, const std::string& caller,
             const base::json::Value& args, const std::vector<const AccessEntry*>& entries);
  Answer window_query(std::string_view command, const std::string& caller, const base::json::Value& args);
  Answer app_query(std::string_view command);
  Answer event_command(std::string_view command, const base::json::Value& args);
  Answer opener(std::string_view command, const base::json::Value& args, const std::vector<const AccessEntry*>& entries);
  Answer set_app_theme(const base::json::Value& args);
  Theme window_theme(const std::string& label) const;

  const AppConfig& config_;
  const CommandGrant& grant_;
  WindowHost& windows_;
  EventHub& events_;

  mutable std::mutex m_;
  std::optional<Theme> app_theme_;
  std::vector<OpenerAction> opener_actions_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace quelto::shell
