#pragma once
// Trying a binding without a remote: the action the engine's installed set binds to one
// button and gesture, carried out once directly through the platform's action entries;
// and the binding checks over an editor's set, storing and installing nothing.

#include <string>
#include <string_view>

#include "app/platform/platform_backend.h"
#include "base/result.h"
#include "quelto-model/button_action.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/remote_button.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kNoActionConfigured = "该触发方式当前未配置动作";

// The action of that cell in the set installed in the active remote's engine (`enabled`
// not consulted); "该触发方式当前未配置动作" for a disabled cell or a button without entry.
base::Expected<model::ButtonAction, std::string> action_under_test(const PlatformBackend& platform,
                                                                   model::RemoteButton button,
                                                                   model::ButtonTrigger trigger);

// The text a test's blocking work fails with when it ends abnormally, by the action's kind.
std::string_view action_test_failure_prefix(const model::ButtonAction& action);

// Carries the action out (blocking): the injection status afterwards, the empty status
// after an application launch, or the platform error's display text.
base::Expected<model::SendInputStatus, std::string> run_action_test(PlatformBackend& platform,
                                                                    const model::ButtonAction& action);

// The set as it would be stored (applications normalised), or the first problem's text.
base::Expected<model::ButtonMappings, std::string> validate_configuration_buttons(model::ButtonMappings mappings);

}  // namespace quelto::app::profiles
