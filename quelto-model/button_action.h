#pragma once
// What a remote button does: an action tagged by "type", the parameters of mouse actions,
// and the three cells (single, double, long press) that hold a button's actions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "quelto-model/enum_schema.h"
#include "quelto-model/key_code.h"
#include "quelto-model/remote_button.h"

namespace quelto::model {

enum class MouseClickKind : std::uint8_t { left, right, double_left, middle };
enum class MoveDirection : std::uint8_t { up, down, left, right };
enum class ScrollDirection : std::uint8_t { up, down };

inline constexpr std::array<std::string_view, 4> kMouseClickKindNames = {"left", "right", "double_left",
                                                                          "middle"};
inline constexpr std::array<std::string_view, 4> kMouseClickKindDebugNames = {"Left", "Right", "DoubleLeft",
                                                                               "Middle"};
inline constexpr std::array<std::string_view, 4> kMoveDirectionNames = {"up", "down", "left", "right"};
inline constexpr std::array<std::string_view, 4> kMoveDirectionDebugNames = {"Up", "Down", "Left", "Right"};
inline constexpr std::array<std::string_view, 2> kScrollDirectionNames = {"up", "down"};
inline constexpr std::array<std::string_view, 2> kScrollDirectionDebugNames = {"Up", "Down"};

std::string_view wire_name(MouseClickKind k);
std::string_view debug_name(MouseClickKind k);
std::string_view wire_name(MoveDirection d);
std::string_view debug_name(MoveDirection d);
std::string_view wire_name(ScrollDirection d);
std::string_view debug_name(ScrollDirection d);

// The variants, in tag order. Reading accepts any steps and distance a u16 holds; their
// ranges are checked where a mapping set is validated.
struct DisabledAction {
  friend bool operator==(const DisabledAction&, const DisabledAction&) = default;
};
struct ShortcutAction {
  KeyChord chord;
  friend bool operator==(const ShortcutAction&, const ShortcutAction&) = default;
};
struct OpenAppAction {
  std::string target;
  friend bool operator==(const OpenAppAction&, const OpenAppAction&) = default;
};
struct ScrollAction {
  ScrollDirection direction = ScrollDirection::up;
  std::uint16_t steps = 1;  // absent on read: one notch
  friend bool operator==(const ScrollAction&, const ScrollAction&) = default;
};
struct MouseClickAction {
  MouseClickKind kind = MouseClickKind::left;
  friend bool operator==(const MouseClickAction&, const MouseClickAction&) = default;
};
struct MouseMoveAction {
  MoveDirection direction = MoveDirection::up;
  std::uint16_t distance = 0;
  friend bool operator==(const MouseMoveAction&, const MouseMoveAction&) = default;
};

// A type of its own over the variant, so its JSON declaration belongs to it.
struct ButtonAction
    : std::variant<DisabledAction, ShortcutAction, OpenAppAction, ScrollAction, MouseClickAction, MouseMoveAction> {
  using variant::variant;
  using variant::operator=;

  friend bool operator==(const ButtonAction& a, const ButtonAction& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// The "type" names, in variant order.
inline constexpr std::array<std::string_view, 6> kButtonActionTypeNames = {
    "disabled", "shortcut", "open_app", "scroll", "mouse_click", "mouse_move"};

std::string_view action_type_name(const ButtonAction& a);

// The actions of one button by press kind. A cell never is absent: an unset cell is
// `disabled`.
struct ButtonActionsCells {
  ButtonAction single = DisabledAction{};
  ButtonAction double_ = DisabledAction{};
  ButtonAction long_ = DisabledAction{};

  friend bool operator==(const ButtonActionsCells&, const ButtonActionsCells&) = default;
};

ButtonAction& cell(ButtonActionsCells& cells, ButtonTrigger trigger);
const ButtonAction& cell(const ButtonActionsCells& cells, ButtonTrigger trigger);

// JSON forms. An action is one object: "type" first, then the variant's members in order
// (a disabled action holds "type" alone); reading finds "type" wherever it stands. Cells
// are read with all three keys required and always written in full.
namespace json = base::json;

constexpr auto json_schema(json::Type<MouseClickKind>) {
  return enum_schema<MouseClickKind>("MouseClickKind", kMouseClickKindNames);
}
constexpr auto json_schema(json::Type<MoveDirection>) {
  return enum_schema<MoveDirection>("MoveDirection", kMoveDirectionNames);
}
constexpr auto json_schema(json::Type<ScrollDirection>) {
  return enum_schema<ScrollDirection>("ScrollDirection", kScrollDirectionNames);
}

constexpr auto json_schema(json::Type<DisabledAction>) { return json::record<DisabledAction>("Disabled"); }
constexpr auto json_schema(json::Type<ShortcutAction>) {
  return json::record<ShortcutAction>("Shortcut", json::required("chord", &ShortcutAction::chord));
}
constexpr auto json_schema(json::Type<OpenAppAction>) {
  return json::record<OpenAppAction>("OpenApp", json::required("target", &OpenAppAction::target));
}
constexpr auto json_schema(json::Type<ScrollAction>) {
  return json::record<ScrollAction>("Scroll", json::required("direction", &ScrollAction::direction),
                                    json::defaulted("steps", &ScrollAction::steps));
}
constexpr auto json_schema(json::Type<MouseClickAction>) {
  return json::record<MouseClickAction>("MouseClick", json::required("kind", &MouseClickAction::kind));
}
constexpr auto json_schema(json::Type<MouseMoveAction>) {
  return json::record<MouseMoveAction>("MouseMove", json::required("direction", &MouseMoveAction::direction),
                                       json::required("distance", &MouseMoveAction::distance));
}

constexpr auto json_schema(json::Type<ButtonAction>) {
  return json::tagged<ButtonAction>(
      "ButtonAction", "type", json::alternative<DisabledAction>(kButtonActionTypeNames[0]),
      json::alternative<ShortcutAction>(kButtonActionTypeNames[1]),
      json::alternative<OpenAppAction>(kButtonActionTypeNames[2]),
      json::alternative<ScrollAction>(kButtonActionTypeNames[3]),
      json::alternative<MouseClickAction>(kButtonActionTypeNames[4]),
      json::alternative<MouseMoveAction>(kButtonActionTypeNames[5]));
}

constexpr auto json_schema(json::Type<ButtonActionsCells>) {
  using T = ButtonActionsCells;
  return json::record<T>("ButtonActionsCells", json::required("single", &T::single),
                         json::required("double", &T::double_), json::required("long", &T::long_));
}

}  // namespace quelto::model
