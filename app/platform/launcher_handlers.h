#pragma once
// Hands the application's host callbacks (show the main window, the assistant's work
// actions, the smart-home actions) to the application launcher of the platform core,
// whose internal open_app targets run them.

#include "app/services/host_callbacks.h"

namespace quelto::app {

// Installs, for each host callback filled in `slots`, the launcher's handler that runs it.
// The launcher keeps the first handler of each kind; setup calls this once, after it has
// filled the slots and before any button action can run.
void connect_launcher_handlers(const services::HostCallbackSlots& slots);

}  // namespace quelto::app
