#pragma once
// Keyboard keys by name, and the key chord a shortcut action, the voice-hold hotkey and a
// button-map request carry.
//
// Enumerators carry the JSON names; `delete` is a C++ keyword and gets a trailing underscore.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "quelto-model/enum_schema.h"

namespace quelto::model {

// The code of a key is its position in this order, 0 to 80.
enum class KeyCode : std::uint8_t {
  control,
  left_control,
  right_control,
  shift,
  left_shift,
  right_shift,
  alt,
  left_alt,
  right_alt,
  left_windows,
  right_windows,
  backspace,
  tab,
  enter,
  escape,
  space,
  page_up,
  page_down,
  end,
  home,
  left,
  up,
  right,
  down,
  insert,
  delete_,
  apps,
  volume_mute,
  volume_down,
  volume_up,
  media_prev,
  media_next,
  media_play_pause,
  a,
  b,
  c,
  d,
  e,
  f,
  g,
  h,
  i,
  j,
  k,
  l,
  m,
  n,
  o,
  p,
  q,
  r,
  s,
  t,
  u,
  v,
  w,
  x,
  y,
  z,
  digit0,
  digit1,
  digit2,
  digit3,
  digit4,
  digit5,
  digit6,
  digit7,
  digit8,
  digit9,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

inline constexpr std::size_t kKeyCodeCount = 81;

inline constexpr std::array<std::string_view, kKeyCodeCount> kKeyCodeNames = {
    "control", "left_control", "right_control", "shift", "left_shift", "right_shift", "alt", "left_alt",
    "right_alt", "left_windows", "right_windows", "backspace", "tab", "enter", "escape", "space",
    "page_up", "page_down", "end", "home", "left", "up", "right", "down",
    "insert", "delete", "apps", "volume_mute", "volume_down", "volume_up", "media_prev", "media_next",
    "media_play_pause", "a", "b", "c", "d", "e", "f", "g",
    "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w",
    "x", "y", "z", "digit0", "digit1", "digit2", "digit3", "digit4",
    "digit5", "digit6", "digit7", "digit8", "digit9", "f1", "f2", "f3",
    "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11",
    "f12",
};
// The forms written into log lines.
inline constexpr std::array<std::string_view, kKeyCodeCount> kKeyCodeDebugNames = {
    "Control", "LeftControl", "RightControl", "Shift", "LeftShift", "RightShift", "Alt", "LeftAlt",
    "RightAlt", "LeftWindows", "RightWindows", "Backspace", "Tab", "Enter", "Escape", "Space",
    "PageUp", "PageDown", "End", "Home", "Left", "Up", "Right", "Down",
    "Insert", "Delete", "Apps", "VolumeMute", "VolumeDown", "VolumeUp", "MediaPrev", "MediaNext",
    "MediaPlayPause", "A", "B", "C", "D", "E", "F", "G",
    "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W",
    "X", "Y", "Z", "Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
    "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "F1", "F2", "F3",
    "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11",
    "F12",
};

std::string_view wire_name(KeyCode k);
std::string_view debug_name(KeyCode k);
// The key at a position of the order above; none past the last.
std::optional<KeyCode> key_code_from_index(std::size_t index);

// How the input injection types a key: the eleven modifiers by hardware scan code (so the
// generic "control", "shift" and "alt" type exactly as their left-hand keys), the others by
// virtual-key code; a release adds the key-up flag.
struct KeyTyping {
  bool by_scan_code = false;  // true: the event carries `scan_code` and virtual-key code 0
  std::uint16_t scan_code = 0;
  bool extended = false;  // the extended-key flag

  friend bool operator==(const KeyTyping&, const KeyTyping&) = default;
};

// The Windows virtual-key code the key denotes (0x11 for "control", 0x41 for "a", ...).
std::uint16_t key_code_to_virtual_key(KeyCode k);
KeyTyping key_typing(KeyCode k);

// A keyboard chord: keys in press order (pressed first to last, released last to first).
// Reading one checks only its form: the count of keys (1 to 4) and their distinctness are
// checked where a chord is bound, saved or typed (validate_key_chord, send_input_error.h).
struct KeyChord {
  std::vector<KeyCode> keys;

  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// Log form: the keys' log forms joined by "+", e.g. "LeftControl+C".
std::string debug_text(const KeyChord& chord);

// JSON forms: a key is its name string, matched exactly (no case folding, trimming or
// aliases); {"name": null} is read too. A chord is {"keys": [names]}, "keys" required and
// other members ignored; [[names]] is read too.
namespace json = base::json;

constexpr auto json_schema(json::Type<KeyCode>) { return enum_schema<KeyCode>("KeyCode", kKeyCodeNames); }
constexpr auto json_schema(json::Type<KeyChord>) {
  return json::record<KeyChord>("KeyChord", json::required("keys", &KeyChord::keys));
}

}  // namespace quelto::model
