#pragma once
// The remote's buttons and press kinds, and the two records the key input reports for them:
// a press or release edge (ButtonEvent) and a recognised gesture (FiredGesture).
//
// Enumerators carry the JSON names; a name that is a C++ keyword gets a trailing underscore.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"
#include "quelto-model/enum_schema.h"

namespace quelto::model {

// The index is the order in which sets and maps keyed by button hold their entries.
enum class RemoteButton : std::uint8_t {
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
  delete_,
  play_pause,
};

inline constexpr std::size_t kRemoteButtonCount = 17;

inline constexpr std::array<std::string_view, kRemoteButtonCount> kRemoteButtonNames = {
    "back",      "ok",          "tv",      "home",      "right",  "left",       "down",
    "up",        "menu",        "power",   "volume_mute", "volume_up", "volume_down", "page_up",
    "page_down", "delete",      "play_pause"};
// The forms written into diagnostic log lines; JSON never carries them.
inline constexpr std::array<std::string_view, kRemoteButtonCount> kRemoteButtonDebugNames = {
    "Back",     "Ok",     "Tv",    "Home",       "Right",    "Left",       "Down",
    "Up",       "Menu",   "Power", "VolumeMute", "VolumeUp", "VolumeDown", "PageUp",
    "PageDown", "Delete", "PlayPause"};

// The press kinds the gesture recogniser reports.
enum class ButtonTrigger : std::uint8_t { single, double_, long_ };

inline constexpr std::array<std::string_view, 3> kButtonTriggerNames = {"single", "double", "long"};
inline constexpr std::array<std::string_view, 3> kButtonTriggerDebugNames = {"Single", "Double", "Long"};

std::string_view wire_name(RemoteButton b);
std::string_view debug_name(RemoteButton b);
std::string_view wire_name(ButtonTrigger t);
std::string_view debug_name(ButtonTrigger t);

// One press (is_pressed true) or release of a button: the payload of "button-edge".
struct ButtonEvent {
  RemoteButton button = RemoteButton::back;
  bool is_pressed = false;

  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};

// A gesture a button-mapping engine recognised: the payload of "button-gesture".
struct FiredGesture {
  RemoteButton button = RemoteButton::back;
  ButtonTrigger trigger = ButtonTrigger::single;

  friend bool operator==(const FiredGesture&, const FiredGesture&) = default;
};

// JSON forms. A button is its name string, as a value and as an object key alike; names
// are matched exactly (no case folding, no trimming, no aliases).
namespace json = base::json;

constexpr auto json_schema(json::Type<RemoteButton>) {
  return enum_schema<RemoteButton>("RemoteButton", kRemoteButtonNames);
}
constexpr auto json_schema(json::Type<ButtonTrigger>) {
  return enum_schema<ButtonTrigger>("ButtonTrigger", kButtonTriggerNames);
}
constexpr auto json_schema(json::Type<ButtonEvent>) {
  return json::record<ButtonEvent>("ButtonEvent", json::required("button", &ButtonEvent::button),
                                   json::required("isPressed", &ButtonEvent::is_pressed));
}
constexpr auto json_schema(json::Type<FiredGesture>) {
  return json::record<FiredGesture>("FiredGesture", json::required("button", &FiredGesture::button),
                                    json::required("trigger", &FiredGesture::trigger));
}

}  // namespace quelto::model
