/*
 * Looks up enum wire and debug names and an action's "type" name by index. It also picks the cell
 * of ButtonActionsCells for a press kind and returns it by reference, so callers read or replace
 * that action in place.
 */
#include "quelto-model/button_action.h"

namespace quelto::model {

std::string_view wire_name(MouseClickKind k) { return kMouseClickKindNames[static_cast<std::size_t>(k)]; }
std::string_view debug_name(MouseClickKind k) { return kMouseClickKindDebugNames[static_cast<std::size_t>(k)]; }
std::string_view wire_name(MoveDirection d) { return kMoveDirectionNames[static_cast<std::size_t>(d)]; }
std::string_view debug_name(MoveDirection d) { return kMoveDirectionDebugNames[static_cast<std::size_t>(d)]; }
std::string_view wire_name(ScrollDirection d) { return kScrollDirectionNames[static_cast<std::size_t>(d)]; }
std::string_view debug_name(ScrollDirection d) { return kScrollDirectionDebugNames[static_cast<std::size_t>(d)]; }

// The variant's index matches the table order; for example, a ScrollAction has index 3 and yields
// "scroll".
std::string_view action_type_name(const ButtonAction& a) { return kButtonActionTypeNames[a.index()]; }

ButtonAction& cell(ButtonActionsCells& cells, ButtonTrigger trigger) {
  switch (trigger) {
    case ButtonTrigger::single:
      return cells.single;
    case ButtonTrigger::double_:
      return cells.double_;
    // The return after the switch also covers values outside the three enumerators.
    case ButtonTrigger::long_:
      break;
  }
  return cells.long_;
}

const ButtonAction& cell(const ButtonActionsCells& cells, ButtonTrigger trigger) {
  return cell(const_cast<ButtonActionsCells&>(cells), trigger);
}

}  // namespace quelto::model
