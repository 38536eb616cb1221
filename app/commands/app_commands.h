#pragma once
// The application's commands: every body this build serves, registered over the running
// application, and the command bridge the shell hands its calls to.

#include <memory>

#include "app/app_state.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/services/command_bridge.h"

namespace quelto::app::commands {

// Registers the bodies of every served command, reading the application state through
// `app` at each call.
void register_app_commands(CommandRegistry& registry, const AppHandle& app);

// The main-window conditions over the process's feature switches. The assistant's power
// switch has no owner yet: until it has, the conditions are not met.
WindowPolicy app_window_policy();

// The bridge over a dispatcher of the served commands. The dispatcher is built at the first
// call (the shell holds calls until setup has registered the application state).
std::shared_ptr<services::CommandBridge> make_dispatching_command_bridge(DispatcherOptions options = {});

}  // namespace quelto::app::commands
