#pragma once
// A mapping set: the button actions of a remote model or of a scene, and the applications
// the user picked as open_app targets. It is read through its read form (ButtonMappingsWire),
// in which a button may hold one action instead of three cells, and then converted;
// writers write ButtonMappings.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "quelto-model/button_action.h"
#include "quelto-model/remote_button.h"

namespace quelto::model {

// An application the user chose.
struct CustomAppPick {
  std::string name;
  std::string path;

  friend bool operator==(const CustomAppPick&, const CustomAppPick&) = default;
};

struct ButtonMappings {
  bool enabled = true;
  std::map<RemoteButton, ButtonActionsCells> actions;  // in button order
  std::vector<CustomAppPick> applications;

  friend bool operator==(const ButtonMappings&, const ButtonMappings&) = default;
};

// One value of "actions" as read: the cells form is tried first, then one action.
struct ButtonActionsWire : std::variant<ButtonActionsCells, ButtonAction> {
  using variant::variant;
  using variant::operator=;

  friend bool operator==(const ButtonActionsWire& a, const ButtonActionsWire& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// The read form of a mapping set.
struct ButtonMappingsWire {
  bool enabled = true;
  std::optional<std::map<RemoteButton, ButtonActionsWire>> actions;  // null reads as none
  std::vector<CustomAppPick> applications;

  friend bool operator==(const ButtonMappingsWire&, const ButtonMappingsWire&) = default;
};

// A single action stands for the cells single = that action, double and long disabled.
ButtonActionsCells to_cells(ButtonActionsWire wire);
ButtonMappings to_mappings(ButtonMappingsWire wire);

namespace json = base::json;

constexpr auto json_schema(json::Type<CustomAppPick>) {
  return json::record<CustomAppPick>("CustomAppPick", json::required("name", &CustomAppPick::name),
                                     json::required("path", &CustomAppPick::path));
}

constexpr auto json_schema(json::Type<ButtonActionsWire>) {
  return json::untagged<ButtonActionsWire>("ButtonActionsWire");
}

// Every key may be absent: `{}` is an enabled set without actions. Unknown keys are ignored.
constexpr auto json_schema(json::Type<ButtonMappingsWire>) {
  using T = ButtonMappingsWire;
  return json::record<T>("Wire", json::defaulted("enabled", &T::enabled), json::optional("actions", &T::actions).required_in_sequence(),
                         json::defaulted("applications", &T::applications, json::Omit::if_empty));
}

}  // namespace quelto::model

namespace quelto::base::json {

// A mapping set is read in its read form and converted. It is written as "enabled",
// "actions" (always, {} when there are none; buttons in button order, each with its three
// cells) and "applications" (left out when empty, in value trees too).
template <>
struct Codec<model::ButtonMappings> {
  static bool decode(Cursor& c, model::ButtonMappings& out) {
    model::ButtonMappingsWire wire;
    if (!Codec<model::ButtonMappingsWire>::decode(c, wire)) return false;
    out = model::to_mappings(std::move(wire));
    return true;
  }

  static void encode(Writer& w, const model::ButtonMappings& v) {
    w.begin_object();
    w.key("enabled");
    w.boolean(v.enabled);
    w.key("actions");
    Codec<std::map<model::RemoteButton, model::ButtonActionsCells>>::encode(w, v.actions);
    if (!v.applications.empty()) {
      w.key("applications");
      Codec<std::vector<model::CustomAppPick>>::encode(w, v.applications);
    }
    w.end_object();
  }

  static Value to_value(const model::ButtonMappings& v) {
    Object o;
    o.set("enabled", Value(v.enabled));
    o.set("actions", Codec<std::map<model::RemoteButton, model::ButtonActionsCells>>::to_value(v.actions));
    if (!v.applications.empty()) {
      o.set("applications", Codec<std::vector<model::CustomAppPick>>::to_value(v.applications));
    }
    return Value(std::move(o));
  }
};

}  // namespace quelto::base::json
