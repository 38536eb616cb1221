#pragma once
// The notification-area icons of the window host: identifier, tooltip, menu, icon and the
// application's handlers. There is no real notification area here; the tray is state that
// tests read and drive (clicks and menu choices come through the control socket).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/config.h"

namespace quelto::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { down, up };

// A click on the tray icon: the press and the release each come as one event.
struct TrayIconEvent {
  std::string tray_id;
  MouseButton button = MouseButton::left;
  MouseButtonState state = MouseButtonState::up;
};

struct TrayMenuEvent {
  std::string id;  // the menu item's identifier
};

struct TrayConfig {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  // Both called on the shell's main thread.
  std::function<void(const TrayMenuEvent&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

struct TraySnapshot {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool has_icon = false;
  bool menu_on_left_click = true;
  // How many times a click opened the menu.
  std::uint64_t menu_opened = 0;
};

class TrayRegistry {
 public:
  // Fails when a tray of that identifier exists.
  base::Result<void> add(TrayConfig config);
  base::Result<void> set_tooltip(std::string_view id, std::string tooltip);
  std::optional<TraySnapshot> snapshot(std::string_view id) const;
  std::vector<TraySnapshot> all() const;

  // What a click of `button` (press and release) on the first tray does: the two icon
  // events for its handler, and whether the menu opens. Empty when there is no tray.
  struct Click {
    std::function<void(const TrayIconEvent&)> handler;
    std::vector<TrayIconEvent> events;
    bool opens_menu = false;
  };
  std::optional<Click> click(MouseButton button);

  // The menu handler of the tray holding item `item_id`, when the item exists and is
  // enabled.
  std::optional<std::function<void(const TrayMenuEvent&)>> menu_handler_for(std::string_view item_id) const;

 private:
  struct Tray {
    TrayConfig config;
    std::uint64_t menu_opened = 0;
  };
  static TraySnapshot snapshot_of(const Tray& t);

  mutable std::mutex m_;
  std::vector<Tray> trays_;  // in creation order
};

}  // namespace quelto::shell
