#pragma once
// The messages a button-mapping engine takes on its channel (many senders, one receiver),
// and the sending end the engine hands out. The raw-input listener, the key gate and the
// key-helper links each keep a copy of an engine's sender; a send to an engine that has
// stopped fails and is ignored by every sender but the scene request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/remote_button.h"

namespace quelto::windows {

// A keyboard record of the remote's bound interface, as the raw-input listener read it.
struct RawKeyboardPacket {
  std::uint32_t message = 0;  // WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP
  std::uint16_t make_code = 0;
  std::uint16_t flags = 0;
  std::uint16_t virtual_key = 0;
};

// The HID keyboard usages down in one report of the remote, ascending, without duplicates;
// empty when every key is up.
struct HidUsageReport {
  std::vector<std::uint16_t> usages;
};

// The enhanced-keys helper's key codes down.
struct EnhancedKeysReport {
  std::vector<std::uint16_t> codes;
};

// A helper link's remote is waiting, gone or ended: forget what the enhanced keys held.
struct EnhancedKeysIdle {};

// The G10 takeover helper's buttons down.
struct G10Report {
  std::vector<model::RemoteButton> buttons;
};

// The G10 takeover link ended.
struct G10Idle {};

// An edge the key gate swallowed as the remote's.
struct GateEdge {
  model::RemoteButton button = model::RemoteButton::back;
  bool is_pressed = false;
};

// The raw-input listener's thread ended.
struct RawListenerEnded {};

// The listener's bound HID interface was removed.
struct HidInterfaceRemoved {};

// The engine's mapping set was replaced in place: rebuild from it.
struct Reconfigure {};

// Runs after the engine accepted a scene's mappings and before it installs them; an error
// text refuses the switch.
using SceneCommit = std::function<std::optional<std::string>()>;

// Settles who owns a scene request once its requester stops waiting: the engine when it
// starts handling the request first, else the requester, which gives up on it. An
// abandoned request is skipped by the engine, so a late answer changes nothing.
class SceneRequestClaim {
 public:
  // The engine starts handling it; false when the requester gave up first.
  bool take() { return settle(kTaken); }
  // The requester gives up; false when the engine took it first.
  bool abandon() { return settle(kAbandoned); }

 private:
  static constexpr int kOpen = 0;
  static constexpr int kTaken = 1;
  static constexpr int kAbandoned = 2;
  bool settle(int to) {
    int open = kOpen;
    return state_.compare_exchange_strong(open, to);
  }
  std::atomic<int> state_{kOpen};
};

// A scene switch: the new mappings, the commit step (run at most once) and where the
// engine answers (nullopt: switched; else the refusal text).
struct ApplyScene {
  base::Sender<std::optional<std::string>> reply;
  model::ButtonMappings mappings;
  SceneCommit commit;
  std::shared_ptr<SceneRequestClaim> claim;  // null: nobody gives up on it
};

struct Shutdown {};

using EngineMessage = std::variant<RawKeyboardPacket, HidUsageReport, EnhancedKeysReport, EnhancedKeysIdle, G10Report,
                                   G10Idle, GateEdge, RawListenerEnded, HidInterfaceRemoved, Reconfigure, ApplyScene,
                                   Shutdown>;

using EngineSender = base::Sender<EngineMessage>;

}  // namespace quelto::windows
