/*
 * Builds the three built-in mapping sets and returns a fresh set by value on every call, so
 * callers may change the result freely. The Xiaomi set is kept as JSON text and read with the
 * mapping reader on each call, so a text that does not read ends in a thrown logic_error rather
 * than a partial set. The T1 set is built in code with mappings switched off. The Q5 set starts
 * from the T1 set, so it inherits that switch and the back binding, then overrides and extends the
 * rest.
 */
#include "app/profiles/default_mappings.h"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "base/json/record.h"

namespace quelto::app::profiles {

// Every button here lists all three triggers, single, double and long, each either a shortcut with
// its chord keys in order, an open_app with a target, or disabled; unlike the T1 and Q5 sets, this
// set starts with enabled true.
const std::string_view kXiaomiDefaultMappings = R"json({
  "enabled": true,
  "actions": {
    "ok": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "escape"
          ]
        }
      },
      "double": {
        "type": "disabled"
      },
      "long": {
        "type": "disabled"
      }
    },
    "tv": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "media_play_pause"
          ]
        }
      },
      "double": {
        "type": "open_app",
        "target": "netease_music"
      },
      "long": {
        "type": "disabled"
      }
    },
    "home": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "left_windows",
            "d"
          ]
        }
      },
      "double": {
        "type": "disabled"
      },
      "long": {
        "type": "disabled"
      }
    },
    "right": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "volume_up"
          ]
        }
      },
      "double": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "media_prev"
          ]
        }
      },
      "long": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "volume_up"
          ]
        }
      }
    },
    "left": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "volume_down"
          ]
        }
      },
      "double": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "media_prev"
          ]
        }
      },
      "long": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "volume_down"
          ]
        }
      }
    },
    "down": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "control",
            "v"
          ]
        }
      },
      "double": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "media_next"
          ]
        }
      },
      "long": {
        "type": "disabled"
      }
    },
    "up": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "control",
            "c"
          ]
        }
      },
      "double": {
        "type": "disabled"
      },
      "long": {
        "type": "disabled"
      }
    },
    "menu": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "left_windows",
            "s"
          ]
        }
      },
      "double": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "left_windows",
            "e"
          ]
        }
      },
      "long": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "left_windows",
            "l"
          ]
        }
      }
    },
    "power": {
      "single": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "control",
            "z"
          ]
        }
      },
      "double": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "control",
            "v"
          ]
        }
      },
      "long": {
        "type": "shortcut",
        "chord": {
          "keys": [
            "control",
            "f12"
          ]
        }
      }
    }
  }
})json";

namespace {

using model::ButtonActionsCells;
using model::KeyCode;
using model::RemoteButton;

// Cells with only the single-press action set, to a chord of the given keys in the order passed;
// double and long keep the values a default-constructed ButtonActionsCells holds.
ButtonActionsCells single_shortcut(std::initializer_list<KeyCode> keys) {
  ButtonActionsCells cells;
  cells.single = model::ShortcutAction{model::KeyChord{std::vector<KeyCode>(keys)}};
  return cells;
}

}  // namespace

// Each call decodes the text anew instead of caching it, so every caller gets its own copy.
model::ButtonMappings xiaomi_default_mappings() {
  // The text is part of the program; failing to read it is a build fault.
  auto decoded = base::json::decode_text<model::ButtonMappings>(kXiaomiDefaultMappings);
  // The reader's error text is appended so the field that fails can be located from the exception
  // message.
  if (!decoded) throw std::logic_error("built-in Xiaomi mappings do not read: " + decoded.error());
  return std::move(*decoded);
}

// Only back (escape) and home (single left_windows+d, double alt+tab) get entries; every other
// button has none, and enabled is false.
model::ButtonMappings t1_default_mappings() {
  model::ButtonMappings m;
  m.enabled = false;
  m.actions[RemoteButton::back] = single_shortcut({KeyCode::escape});
  ButtonActionsCells home = single_shortcut({KeyCode::left_windows, KeyCode::d});
  home.double_ = model::ShortcutAction{model::KeyChord{{KeyCode::alt, KeyCode::tab}}};
  m.actions[RemoteButton::home] = std::move(home);
  return m;
}

model::ButtonMappings q5_default_mappings() {
  model::ButtonMappings m = t1_default_mappings();
  // Only home's double changes here, from alt+tab to disabled; its single chord from the T1 set is
  // kept.
  m.actions[RemoteButton::home].double_ = model::DisabledAction{};
  // Assigning whole cells replaces any earlier entry for that button, including all three
  // triggers, with a one-key single press.
  const std::pair<RemoteButton, KeyCode> one_key[] = {
      {RemoteButton::volume_up, KeyCode::volume_up},     {RemoteButton::volume_down, KeyCode::volume_down},
      {RemoteButton::volume_mute, KeyCode::volume_mute}, {RemoteButton::up, KeyCode::up},
      {RemoteButton::down, KeyCode::down},               {RemoteButton::left, KeyCode::left},
      {RemoteButton::right, KeyCode::right},             {RemoteButton::ok, KeyCode::enter},
      {RemoteButton::menu, KeyCode::apps},               {RemoteButton::page_up, KeyCode::page_up},
      {RemoteButton::page_down, KeyCode::page_down}};
  for (const auto& [button, key] : one_key) m.actions[button] = single_shortcut({key});
  // Power gets the same chord as home's single press, left_windows+d.
  m.actions[RemoteButton::power] = single_shortcut({KeyCode::left_windows, KeyCode::d});
  return m;
}

}  // namespace quelto::app::profiles
