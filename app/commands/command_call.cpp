/*
 * Builds the text of a failed blocking step and decides whether the calling window may run a
 * command.
 */
#include "app/commands/command_call.h"

namespace quelto::app::commands {

std::string task_failure_message(const TaskFailureText& failure, std::string_view description) {
  std::string text(failure.text);
  // For example, the text "scan failed: " with the description "task panicked" gives "scan failed:
  // task panicked".
  if (failure.with_description) text += description;
  return text;
}

std::optional<std::string> CommandCall::window_refusal() const {
  // A call without a spec is never refused.
  if (spec_ == nullptr) return std::nullopt;
  bool met = true;
  switch (spec_->window) {
    case WindowRule::any:
    case WindowRule::main_scope:
      return std::nullopt;
    case WindowRule::main_label:
      met = window_ == "main";
      break;
    case WindowRule::capsule_label:
      met = window_ == "ai-capsule";
      break;
    // Missing policy or an unset getter counts as unmet.
    case WindowRule::main_conditions:
      // In this order: the label, the assistant's feature switch, its power switch.
      met = window_ == "main" && windows_ != nullptr && windows_->assistant_module_on &&
            windows_->assistant_module_on() && windows_->assistant_power_on && windows_->assistant_power_on();
      break;
  }
  if (met) return std::nullopt;
  // The row's own text, sent as it is.
  return std::string(spec_->window_refusal);
}

}  // namespace quelto::app::commands
