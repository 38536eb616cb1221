/*
 * Keeps the tray icons in creation order behind one mutex and answers queries with snapshots
 * copied out of the list. A simulated click goes to the first tray and returns that tray's handler
 * together with the events instead of calling the handler, so the caller can run it after the lock
 * is released. The only state a click changes is the menu-open count. Menu choices are routed by
 * item identifier to the handler of the tray that owns the item.
 */
#include "shell/tray.h"

#include <algorithm>

namespace quelto::shell {

base::Result<void> TrayRegistry::add(TrayConfig config) {
  std::lock_guard lock(m_);
  for (const auto& t : trays_) {
    // Identifiers are compared against every stored tray, so a duplicate is refused before
    // anything is stored.
    if (t.config.id == config.id) return base::fail(0, "a tray with the identifier " + config.id + " exists");
  }
  trays_.push_back(Tray{std::move(config), 0});
  return {};
}

base::Result<void> TrayRegistry::set_tooltip(std::string_view id, std::string tooltip) {
  std::lock_guard lock(m_);
  for (auto& t : trays_) {
    if (t.config.id == id) {
      t.config.tooltip = std::move(tooltip);
      return {};
    }
  }
  return base::fail(0, "no tray with the identifier " + std::string(id));
}

TraySnapshot TrayRegistry::snapshot_of(const Tray& t) {
  return TraySnapshot{t.config.id, t.config.tooltip, t.config.menu, t.config.icon.has_value(),
                      t.config.menu_on_left_click, t.menu_opened};
}

std::optional<TraySnapshot> TrayRegistry::snapshot(std::string_view id) const {
  std::lock_guard lock(m_);
  for (const auto& t : trays_) {
    if (t.config.id == id) return snapshot_of(t);
  }
  return std::nullopt;
}

std::vector<TraySnapshot> TrayRegistry::all() const {
  std::lock_guard lock(m_);
  std::vector<TraySnapshot> out;
  for (const auto& t : trays_) out.push_back(snapshot_of(t));
  return out;
}

std::optional<TrayRegistry::Click> TrayRegistry::click(MouseButton button) {
  std::lock_guard lock(m_);
  if (trays_.empty()) return std::nullopt;
  Tray& t = trays_.front();
  Click c;
  c.handler = t.config.on_icon_event;
  c.events.push_back(TrayIconEvent{t.config.id, button, MouseButtonState::down});
  c.events.push_back(TrayIconEvent{t.config.id, button, MouseButtonState::up});
  // The menu opens only when the tray has items: always on a right click, on a left click only
  // when menu_on_left_click is set, and never on a middle click.
  c.opens_menu = !t.config.menu.empty() &&
                 (button == MouseButton::right || (button == MouseButton::left && t.config.menu_on_left_click));
  if (c.opens_menu) ++t.menu_opened;
  return c;
}

std::optional<std::function<void(const TrayMenuEvent&)>> TrayRegistry::menu_handler_for(
    std::string_view item_id) const {
  std::lock_guard lock(m_);
  for (const auto& t : trays_) {
    auto it = std::find_if(t.config.menu.begin(), t.config.menu.end(),
                           [&](const TrayMenuItem& i) { return i.id == item_id; });
    // A disabled item does not stop the search, so a later tray holding an enabled item with the
    // same identifier supplies its handler.
    if (it != t.config.menu.end() && it->enabled) return t.config.on_menu_event;
  }
  return std::nullopt;
}

}  // namespace quelto::shell
