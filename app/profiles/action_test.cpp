/*
 * Finds the action a button and gesture would trigger and runs it once through the platform's
 * action entries, so a binding can be tried without a remote. The action is read from the mappings
 * the platform reports, and each action kind goes to its own entry. Failures come back as display
 * text.
 */
#include "app/profiles/action_test.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "app/profiles/bindings_check.h"
#include "quelto-windows/keys/button_bindings.h"

namespace quelto::app::profiles {

base::Expected<model::ButtonAction, std::string> action_under_test(const PlatformBackend& platform,
                                                                   model::RemoteButton button,
                                                                   model::ButtonTrigger trigger) {
  // Resolution runs on platform.button_mappings(), the set already installed in the engine, not an
  // editor's unsaved set, so a test always reflects what a real press would do now.
  model::ButtonAction action = windows::resolve_gesture_action(platform.button_mappings(), button, trigger);
  if (std::holds_alternative<model::DisabledAction>(action)) return base::fail(std::string(kNoActionConfigured));
  return action;
}

// Checked in a fixed order: open-app, then scroll, then either mouse kind; everything else, a
// disabled action included, gets the shortcut prefix.
std::string_view action_test_failure_prefix(const model::ButtonAction& action) {
  if (std::holds_alternative<model::OpenAppAction>(action)) return "测试打开应用任务失败：";
  if (std::holds_alternative<model::ScrollAction>(action)) return "测试滚轮任务失败：";
  if (std::holds_alternative<model::MouseClickAction>(action) || std::holds_alternative<model::MouseMoveAction>(action)) {
    return "测试鼠标任务失败：";
  }
  return "测试快捷键任务失败：";
}

base::Expected<model::SendInputStatus, std::string> run_action_test(PlatformBackend& platform,
                                                                    const model::ButtonAction& action) {
  using Status = base::Expected<model::SendInputStatus, std::string>;
  auto status_of = [](PlatformResult<model::SendInputStatus> r) -> Status {
    if (!r) return base::fail(r.error().display_text());
    return std::move(*r);
  };
  // The cast to the underlying variant lets std::visit dispatch on model::ButtonAction, and the
  // if-constexpr chain picks one platform entry per alternative at compile time.
  return std::visit(
      [&](const auto& a) -> Status {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, model::DisabledAction>) {
          return base::fail(std::string(kNoActionConfigured));
        } else if constexpr (std::is_same_v<A, model::ShortcutAction>) {
          return status_of(platform.shortcut_action(a.chord.keys));
        } else if constexpr (std::is_same_v<A, model::OpenAppAction>) {
          // A launch reports success or failure only, so its error text is passed on as it is and
          // no injection status is read.
          if (auto launched = platform.launch_app_target(a.target); !launched) {
            return base::fail(launched.error().display_text());
          }
          return model::SendInputStatus{};  // a launch does not go through the injection
        } else if constexpr (std::is_same_v<A, model::ScrollAction>) {
          return status_of(platform.scroll_wheel(a.direction, a.steps));
        } else {
          // This branch takes both MouseClickAction and MouseMoveAction; it passes the whole
          // action, not a field, because perform_mouse_action takes a ButtonAction.
          return status_of(platform.perform_mouse_action(action));
        }
      },
      static_cast<const model::ButtonAction::variant&>(action));
}

base::Expected<model::ButtonMappings, std::string> validate_configuration_buttons(model::ButtonMappings mappings) {
  return check_bindings(std::move(mappings));
}

}  // namespace quelto::app::profiles
