/*
 * Declares the records that the JSON record tests decode and encode, each paired with a constexpr
 * json_schema overload that is picked by a Type<T> tag. A record schema gives every member its
 * wire key and marks it required, optional or defaulted. An enum schema pairs each enumerator with
 * its wire text. The types nest through their members: AppSettings holds AiCapsuleContent and
 * UsageStatistics, and Wire maps each RemoteButton to a ButtonActionsWire, which is built from
 * ButtonAction variants. Every struct except the two variant wrappers declares defaulted equality,
 * which compares members in declaration order, so a test can check a decoded value against an
 * expected one in a single comparison.
 */
#pragma once
// The program's records as the record tests (and the decode fuzz target) declare them:
// the settings document, feature modules, voice permissions, window position and the
// button mapping records. Their real homes are the libraries that own them; these
// declarations follow the same wire forms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace quelto::base::json::test_records {

// --- settings.json ---

enum class VoiceTriggerMode { hold };
// The mode has a single enumerator, so "hold" is the only text this schema can pair with it.
constexpr auto json_schema(Type<VoiceTriggerMode>) {
  return enumeration<VoiceTriggerMode>("VoiceTriggerMode", {{VoiceTriggerMode::hold, "hold"}});
}

enum class ThemePreference { system, light, dark };
// Each enumerator's wire text has the same spelling as its name. system is also the member default
// that AppSettings uses.
constexpr auto json_schema(Type<ThemePreference>) {
  return enumeration<ThemePreference>(
      "ThemePreference",
      {{ThemePreference::system, "system"}, {ThemePreference::light, "light"}, {ThemePreference::dark, "dark"}});
}

// Every flag starts true. The schema below calls reject_unknown_keys, which AppSettings, the
// record that holds this one, does not.
struct AiCapsuleContent {
  bool transcription = true;
  bool ai_reply = true;
  bool software_status = true;
  bool key_scene = true;
  friend bool operator==(const AiCapsuleContent&, const AiCapsuleContent&) = default;
};
constexpr auto json_schema(Type<AiCapsuleContent>) {
  using R = AiCapsuleContent;
  return record<R>("AiCapsuleContent", defaulted("transcription", &R::transcription),
                   defaulted("ai_reply", &R::ai_reply), defaulted("software_status", &R::software_status),
                   defaulted("key_scene", &R::key_scene))
      .reject_unknown_keys();
}

// The counters are unsigned 64-bit and start at zero. voice_seconds is a double, so it can hold
// fractions of a second.
struct DailyUsage {
  std::uint64_t button_presses = 0;
  std::uint64_t voice_sessions = 0;
  double voice_seconds = 0.0;
  friend bool operator==(const DailyUsage&, const DailyUsage&) = default;
};
// No reject_unknown_keys call here, unlike the capsule, module and permission schemas.
constexpr auto json_schema(Type<DailyUsage>) {
  using R = DailyUsage;
  return record<R>("DailyUsage", defaulted("button_presses", &R::button_presses),
                   defaulted("voice_sessions", &R::voice_sessions), defaulted("voice_seconds", &R::voice_seconds));
}

struct UsageStatistics {
  // std::map keeps the days ordered by their key string, and each day carries its own DailyUsage
  // record.
  std::map<std::string, DailyUsage> days;
  friend bool operator==(const UsageStatistics&, const UsageStatistics&) = default;
};
constexpr auto json_schema(Type<UsageStatistics>) {
  return record<UsageStatistics>("UsageStatistics", defaulted("days", &UsageStatistics::days));
}

// Only the three optional<string> members are declared with optional. Every other member is
// defaulted, so no key of this record is marked required.
struct AppSettings {
  // Starts at 3, the value a freshly constructed settings record carries.
  std::uint32_t schema_version = 3;
  std::optional<std::string> selected_remote_id;
  std::optional<std::string> audio_endpoint_id;
  std::optional<std::string> audio_endpoint_name;
  float gain_db = 0.0f;
  VoiceTriggerMode voice_trigger_mode = VoiceTriggerMode::hold;
  bool launch_at_login = false;
  bool subtitle_enabled = true;
  AiCapsuleContent ai_capsule_content;
  bool open_window_at_launch = true;
  bool check_prerelease_updates = false;
  ThemePreference theme_preference = ThemePreference::system;
  UsageStatistics usage_statistics;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};
// The key order here follows the member order. No reject_unknown_keys call is made for this
// top-level record, although its nested AiCapsuleContent has one.
constexpr auto json_schema(Type<AppSettings>) {
  using R = AppSettings;
  return record<R>("AppSettings", defaulted("schema_version", &R::schema_version),
                   optional("selected_remote_id", &R::selected_remote_id),
                   optional("audio_endpoint_id", &R::audio_endpoint_id),
                   optional("audio_endpoint_name", &R::audio_endpoint_name), defaulted("gain_db", &R::gain_db),
                   defaulted("voice_trigger_mode", &R::voice_trigger_mode),
                   defaulted("launch_at_login", &R::launch_at_login),
                   defaulted("subtitle_enabled", &R::subtitle_enabled),
                   defaulted("ai_capsule_content", &R::ai_capsule_content),
                   defaulted("open_window_at_launch", &R::open_window_at_launch),
                   defaulted("check_prerelease_updates", &R::check_prerelease_updates),
                   defaulted("theme_preference", &R::theme_preference),
                   defaulted("usage_statistics", &R::usage_statistics));
}

// --- feature-modules.json ---

struct Modules {
  // Every module flag starts false except input_controls, which starts true.
  bool radezer = false;
  bool wechat = false;
  bool group_watch = false;
  bool automation = false;
  bool mcp = false;
  bool cloud = false;
  bool home = false;
  bool cloud_automation = false;
  bool attendance = false;
  bool vox3 = false;
  bool window_recognition = false;
  bool input_controls = true;
  friend bool operator==(const Modules&, const Modules&) = default;
};
// Lists all twelve flags, each defaulted, and then rejects unknown keys.
constexpr auto json_schema(Type<Modules>) {
  using R = Modules;
  return record<R>("Modules", defaulted("radezer", &R::radezer), defaulted("wechat", &R::wechat),
                   defaulted("group_watch", &R::group_watch), defaulted("automation", &R::automation),
                   defaulted("mcp", &R::mcp), defaulted("cloud", &R::cloud), defaulted("home", &R::home),
                   defaulted("cloud_automation", &R::cloud_automation), defaulted("attendance", &R::attendance),
                   defaulted("vox3", &R::vox3), defaulted("window_recognition", &R::window_recognition),
                   defaulted("input_controls", &R::input_controls))
      .reject_unknown_keys();
}

// --- voice permissions, window position ---

struct Permissions {
  // All five permission flags start true, the opposite of most module flags.
  bool settings = true;
  bool feedback_submit = true;
  bool computer = true;
  bool home = true;
  bool wechat = true;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
constexpr auto json_schema(Type<Permissions>) {
  using R = Permissions;
  return record<R>("Permissions", defaulted("settings", &R::settings),
                   defaulted("feedback_submit", &R::feedback_submit), defaulted("computer", &R::computer),
                   defaulted("home", &R::home), defaulted("wechat", &R::wechat))
      .reject_unknown_keys();
}

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
// Both coordinates are required, and they are signed 32-bit, so negative positions can be
// represented. No key is rejected as unknown.
constexpr auto json_schema(Type<Position>) {
  return record<Position>("Position", required("x", &Position::x), required("y", &Position::y));
}

// --- buttons, actions, mappings ---

enum class RemoteButton {
  back,
  ok,
  tv,
  home,
  right,
  left,
  down,
  up,
  menu,
  power,
  volume_mute,
  volume_up,
  volume_down,
  page_up,
  page_down,
  // Named del because delete is a C++ keyword. Its wire text below is "delete".
  del,
  play_pause,
};
constexpr auto json_schema(Type<RemoteButton>) {
  using B = RemoteButton;
  // Every wire text matches its enumerator name except del, which is written as "delete".
  return enumeration<B>("RemoteButton", {{B::back, "back"},
                                         {B::ok, "ok"},
                                         {B::tv, "tv"},
                                         {B::home, "home"},
                                         {B::right, "right"},
                                         {B::left, "left"},
                                         {B::down, "down"},
                                         {B::up, "up"},
                                         {B::menu, "menu"},
                                         {B::power, "power"},
                                         {B::volume_mute, "volume_mute"},
                                         {B::volume_up, "volume_up"},
                                         {B::volume_down, "volume_down"},
                                         {B::page_up, "page_up"},
                                         {B::page_down, "page_down"},
                                         {B::del, "delete"},
                                         {B::play_pause, "play_pause"}});
}

// double and long are C++ keywords, so these enumerators carry suffixes. The schema maps them back
// to "double" and "long".
enum class ButtonTrigger { single, double_press, long_press };
constexpr auto json_schema(Type<ButtonTrigger>) {
  using T = ButtonTrigger;
  return enumeration<T>("ButtonTrigger", {{T::single, "single"}, {T::double_press, "double"}, {T::long_press, "long"}});
}

// A handful of the key names, at their codes.
enum class KeyCode : std::uint8_t {
  control = 0,
  shift = 3,
  alt = 6,
  left_windows = 9,
  escape = 14,
  a = 33,
  d = 36,
  v = 54,
};
// Lists all eight named codes, so the wire form uses these names rather than the numeric values.
constexpr auto json_schema(Type<KeyCode>) {
  using K = KeyCode;
  return enumeration<K>("KeyCode", {{K::control, "control"},
                                    {K::shift, "shift"},
                                    {K::alt, "alt"},
                                    {K::left_windows, "left_windows"},
                                    {K::escape, "escape"},
                                    {K::a, "a"},
                                    {K::d, "d"},
                                    {K::v, "v"}});
}

struct KeyChord {
  // Required, and kept in vector order, so the defaulted equality is order-sensitive: two chords
  // with the same keys in a different order compare unequal.
  std::vector<KeyCode> keys;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};
constexpr auto json_schema(Type<KeyChord>) { return record<KeyChord>("KeyChord", required("keys", &KeyChord::keys)); }

enum class MouseClickKind { left, right, double_left, middle };
constexpr auto json_schema(Type<MouseClickKind>) {
  using M = MouseClickKind;
  return enumeration<M>("MouseClickKind",
                        {{M::left, "left"}, {M::right, "right"}, {M::double_left, "double_left"},
                         {M::middle, "middle"}});
}

enum class MoveDirection { up, down, left, right };
constexpr auto json_schema(Type<MoveDirection>) {
  using M = MoveDirection;
  return enumeration<M>("MoveDirection", {{M::up, "up"}, {M::down, "down"}, {M::left, "left"}, {M::right, "right"}});
}

enum class ScrollDirection { up, down };
constexpr auto json_schema(Type<ScrollDirection>) {
  using S = ScrollDirection;
  return enumeration<S>("ScrollDirection", {{S::up, "up"}, {S::down, "down"}});
}

// Has no members, so its record schema lists no fields and any two values compare equal.
struct DisabledAction {
  friend bool operator==(const DisabledAction&, const DisabledAction&) = default;
};
constexpr auto json_schema(Type<DisabledAction>) { return record<DisabledAction>("DisabledAction"); }

struct ShortcutAction {
  KeyChord chord;
  friend bool operator==(const ShortcutAction&, const ShortcutAction&) = default;
};
constexpr auto json_schema(Type<ShortcutAction>) {
  return record<ShortcutAction>("ShortcutAction", required("chord", &ShortcutAction::chord));
}

struct MouseClickAction {
  // The member initializer is left, yet the schema marks kind as required.
  MouseClickKind kind = MouseClickKind::left;
  friend bool operator==(const MouseClickAction&, const MouseClickAction&) = default;
};
constexpr auto json_schema(Type<MouseClickAction>) {
  return record<MouseClickAction>("MouseClickAction", required("kind", &MouseClickAction::kind));
}

// Pairs a direction with an unsigned 32-bit distance. Both are required, the same shape
// ScrollAction uses with steps.
struct MouseMoveAction {
  MoveDirection direction = MoveDirection::up;
  std::uint32_t distance = 0;
  friend bool operator==(const MouseMoveAction&, const MouseMoveAction&) = default;
};
constexpr auto json_schema(Type<MouseMoveAction>) {
  return record<MouseMoveAction>("MouseMoveAction", required("direction", &MouseMoveAction::direction),
                                 required("distance", &MouseMoveAction::distance));
}

struct ScrollAction {
  ScrollDirection direction = ScrollDirection::up;
  std::uint32_t steps = 0;
  friend bool operator==(const ScrollAction&, const ScrollAction&) = default;
};
constexpr auto json_schema(Type<ScrollAction>) {
  return record<ScrollAction>("ScrollAction", required("direction", &ScrollAction::direction),
                              required("steps", &ScrollAction::steps));
}

struct OpenAppAction {
  // A single required string; nothing in the schema limits what it may hold.
  std::string target;
  friend bool operator==(const OpenAppAction&, const OpenAppAction&) = default;
};
constexpr auto json_schema(Type<OpenAppAction>) {
  return record<OpenAppAction>("OpenAppAction", required("target", &OpenAppAction::target));
}

// Derives from std::variant and inherits its constructors. It can therefore be built straight from
// any of the six action types while remaining a distinct type for its own json_schema overload.
struct ButtonAction
    : std::variant<DisabledAction, ShortcutAction, MouseClickAction, MouseMoveAction, ScrollAction, OpenAppAction> {
  using variant::variant;
};
constexpr auto json_schema(Type<ButtonAction>) {
  // Each alternative is paired with its tag text under the key "type"; for example, a
  // MouseMoveAction goes with "mouse_move". The order matches the variant's alternatives.
  return tagged<ButtonAction>("ButtonAction", "type", alternative<DisabledAction>("disabled"),
                              alternative<ShortcutAction>("shortcut"), alternative<MouseClickAction>("mouse_click"),
                              alternative<MouseMoveAction>("mouse_move"), alternative<ScrollAction>("scroll"),
                              alternative<OpenAppAction>("open_app"));
}

// One action per trigger, and all three are required. The wire keys are "double" and "long" for
// the same keyword reason as ButtonTrigger.
struct ButtonActionsCells {
  ButtonAction single;
  ButtonAction double_press;
  ButtonAction long_press;
  friend bool operator==(const ButtonActionsCells&, const ButtonActionsCells&) = default;
};
constexpr auto json_schema(Type<ButtonActionsCells>) {
  using R = ButtonActionsCells;
  return record<R>("ButtonActionsCells", required("single", &R::single), required("double", &R::double_press),
                   required("long", &R::long_press));
}

// Holds either the three-cell record or one bare ButtonAction. The untagged schema takes no key
// argument, unlike ButtonAction's tagged one. A default-constructed value holds the first
// alternative, ButtonActionsCells.
struct ButtonActionsWire : std::variant<ButtonActionsCells, ButtonAction> {
  using variant::variant;
};
constexpr auto json_schema(Type<ButtonActionsWire>) { return untagged<ButtonActionsWire>("ButtonActionsWire"); }

struct CustomAppPick {
  std::string name;
  std::string path;
  friend bool operator==(const CustomAppPick&, const CustomAppPick&) = default;
};
// Both name and path are required strings.
constexpr auto json_schema(Type<CustomAppPick>) {
  return record<CustomAppPick>("CustomAppPick", required("name", &CustomAppPick::name),
                               required("path", &CustomAppPick::path));
}

// The read form of a mapping set (button-mappings.json, the "mappings" argument).
struct Wire {
  bool enabled = true;
  // Because the map is wrapped in optional, an absent map (nullopt) and an empty map remain
  // different values and compare unequal.
  std::optional<std::map<RemoteButton, ButtonActionsWire>> actions;
  std::vector<CustomAppPick> applications;
  friend bool operator==(const Wire&, const Wire&) = default;
};
constexpr auto json_schema(Type<Wire>) {
  // enabled starts true. applications is the only field here passed Omit::if_empty.
  return record<Wire>("Wire", defaulted("enabled", &Wire::enabled), optional("actions", &Wire::actions),
                      defaulted("applications", &Wire::applications, Omit::if_empty));
}

}  // namespace quelto::base::json::test_records
