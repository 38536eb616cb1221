#pragma once
// The register of every command the front end may call: its name, how it runs, its named
// arguments in decoding order, the values the back end injects, the window it must come
// from, the text its blocking step fails with, and the area whose body serves it. A name
// outside this table is never dispatched; a name in it is dispatched once its area has
// registered a body (command_registry.h).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quelto::app::commands {

// How the dispatcher runs a body: on the command executor (sync, one at a time) or as a
// task on the task pool (async).
enum class CommandKind : std::uint8_t { sync, async };

// One named argument: its payload key and JSON type; an optional one ("or null") takes a
// missing key and null alike as its empty value.
struct ArgSpec {
  std::string_view key;
  std::string_view type;
  bool optional = false;
};

// Values the back end hands to a body itself, never taken from the payload.
enum Inject : std::uint8_t { kInjectNone = 0, kInjectApp = 1, kInjectState = 2, kInjectWindow = 4 };

// Which calling window a command accepts.
enum class WindowRule : std::uint8_t {
  any,
  // The window is "main", the assistant module is on and the assistant is powered on.
  main_conditions,
  // The window is "main" (the label alone).
  main_label,
  // The window is "ai-capsule".
  capsule_label,
  // Any window; from another than "main" the body reports the unknown state instead.
  main_scope,
};

// How a command words the failure of its blocking step: its text, followed by the task
// runtime's description of the failure when `with_description` is set.
struct TaskFailureText {
  std::string_view text;
  bool with_description = true;
};

// The area whose body serves a command.
enum class CommandArea : std::uint8_t {
  bridge,           // the bridge's own bodies over the platform and the feature switches
  shell,            // diagnostics and the capture window of the application shell
  settings,         // settings, theme, feature modules, configuration files, app picker
  remote_link,      // remote scan, connection and pool
  voice,            // audio output, voice-hold chord, local voice, dictation set-up
  key_input,        // raw input, key helpers, T1 and Q5 mappings
  button_profiles,  // button mappings, profiles, scenes, shortcut capture
  injection,        // input injection, preset and scene applications
  assistant,        // assistant runtime, capsule and subtitle windows
  components,       // components and runtime packages
  integrations,     // MCP, WeChat, Home Assistant, location, binding, VOX3
  updater,          // the application updater
};

std::string_view command_area_name(CommandArea area);

struct CommandSpec {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  // An async command whose platform, file or dialog work runs on the blocking pool.
  bool blocking = false;
  std::array<ArgSpec, 4> arg_storage{};
  std::uint8_t arg_count = 0;
  std::uint8_t injects = kInjectNone;
  WindowRule window = WindowRule::any;
  std::string_view window_refusal;  // the failure when `window` is not met
  TaskFailureText task_failure{};
  CommandArea area = CommandArea::bridge;

  std::span<const ArgSpec> args() const { return {arg_storage.data(), arg_count}; }
  bool injects_app() const { return (injects & kInjectApp) != 0; }
  bool injects_state() const { return (injects & kInjectState) != 0; }
  bool injects_window() const { return (injects & kInjectWindow) != 0; }
};

// The 115 commands, in the order of the command register.
std::span<const CommandSpec> command_table();

// The command of that exact name (bytes, case and length), or null. Allocates nothing:
// candidates are chosen by length first.
const CommandSpec* find_command_spec(std::string_view name);

// The shortest and longest command names, in bytes.
inline constexpr std::size_t kShortestCommandName = 12;
inline constexpr std::size_t kLongestCommandName = 35;

}  // namespace quelto::app::commands
