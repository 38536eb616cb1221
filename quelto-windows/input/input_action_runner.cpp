/*
 * Builds an InputActionRunner whose four input slots each hold a shared pointer to the backend,
 * call one backend operation and reduce its PlatformResult to an ActionOutcome. The open_app slot
 * is the given launcher, or one that always fails with kAppLauncherNotAvailable.
 */
#include "quelto-windows/input/input_action_runner.h"

#include <utility>

namespace quelto::windows {

namespace {

// The answers of a backend that is not there.
class AbsentSendInput final : public SendInputBackend {
 public:
  // Only the status is overridden, and it answers an empty snapshot; the send operations are the
  // base class's own.
  model::SendInputStatus send_input_status_snapshot() const override { return {}; }
};

template <class T>
ActionOutcome action_outcome(const PlatformResult<T>& result) {
  // Only the failure's display text survives; any success value of T is dropped.
  if (!result) return base::fail(result.error().display_text());
  return {};
}

}  // namespace

InputActionRunner make_input_action_runner(std::shared_ptr<SendInputBackend> backend, OpenAppLauncher open_app) {
  // A null backend is swapped for the absent one here, so each lambda below calls through the
  // pointer without a check.
  if (!backend) backend = std::make_shared<AbsentSendInput>();
  InputActionRunner runner;
  runner.run_shortcut = [backend](const model::KeyChord& chord) {
    return action_outcome(backend->execute_shortcut(chord.keys));
  };
  runner.run_scroll = [backend](model::ScrollDirection direction, std::uint16_t steps) {
    return action_outcome(backend->send_mouse_wheel(direction, steps));
  };
  runner.run_mouse_click = [backend](model::MouseClickKind kind) { return action_outcome(backend->send_mouse_click(kind)); };
  runner.run_mouse_move = [backend](model::MoveDirection direction, std::uint16_t distance) {
    return action_outcome(backend->send_mouse_move(direction, distance));
  };
  if (open_app) {
    runner.run_open_app = std::move(open_app);
  } else {
    runner.run_open_app = [](std::string) -> ActionOutcome { return base::fail(std::string(kAppLauncherNotAvailable)); };
  }
  return runner;
}

}  // namespace quelto::windows
