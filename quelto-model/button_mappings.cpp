/*
 * Converts the read form of a mapping set into ButtonMappings, expanding each button's single
 * action into full cells where needed.
 */
#include "quelto-model/button_mappings.h"

#include <utility>

namespace quelto::model {

ButtonActionsCells to_cells(ButtonActionsWire wire) {
  if (auto* cells = std::get_if<ButtonActionsCells>(&wire)) return std::move(*cells);
  ButtonActionsCells cells;
  cells.single = std::move(std::get<ButtonAction>(wire));
  return cells;
}

ButtonMappings to_mappings(ButtonMappingsWire wire) {
  ButtonMappings m;
  m.enabled = wire.enabled;
  if (wire.actions) {
    // An absent or null actions key leaves the map empty.
    for (auto& [button, value] : *wire.actions) m.actions.emplace(button, to_cells(std::move(value)));
  }
  m.applications = std::move(wire.applications);
  return m;
}

}  // namespace quelto::model
