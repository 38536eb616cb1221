#pragma once
// The operation set through which the button mapping engines and the Q5 key loop run a
// bound action, without knowing the SendInput backend or the application launcher. Each
// slot runs on the caller's thread and answers nothing, or the failure's display text
// ("SendInput failed: ..." for input, the launcher's own text for open_app); the callers
// log that text. Nothing is retried.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/button_action.h"
#include "quelto-model/key_code.h"
#include "quelto-windows/platform/components.h"

namespace quelto::windows {

using ActionOutcome = base::Expected<void, std::string>;

// The application launcher's open of an `open_app` target.
using OpenAppLauncher = std::function<ActionOutcome(std::string target)>;

// What run_open_app answers while this build has no application launcher.
inline constexpr std::string_view kAppLauncherNotAvailable = "the application launcher is not available in this build";

// The slots, in this order. The slots over the backend keep it alive for as long as the
// runner (or a copy of a slot) lives; the backend's status counts what they send.
struct InputActionRunner {
  std::function<ActionOutcome(const model::KeyChord& chord)> run_shortcut;
  std::function<ActionOutcome(model::ScrollDirection direction, std::uint16_t steps)> run_scroll;
  std::function<ActionOutcome(model::MouseClickKind kind)> run_mouse_click;
  std::function<ActionOutcome(model::MoveDirection direction, std::uint16_t distance)> run_mouse_move;
  OpenAppLauncher run_open_app;
};

// A runner over `backend` (null: every input slot answers "SendInput failed: SendInput
// backend is unavailable"). `open_app` empty: run_open_app answers kAppLauncherNotAvailable.
InputActionRunner make_input_action_runner(std::shared_ptr<SendInputBackend> backend, OpenAppLauncher open_app = {});

}  // namespace quelto::windows
