#pragma once
// The shell's operations for the simulated world's control socket (shell.windows,
// shell.close, ...): how tests see the windows and the tray and press what a user presses.
// The shell only hands them over; the process entry registers them on the world.

#include <functional>
#include <string>

#include "base/json/value.h"
#include "base/result.h"

namespace quelto::shell {

using ControlReply = base::Expected<base::json::Object, std::string>;
using ControlOp = std::function<ControlReply(const base::json::Value& request)>;
// Receives each operation with its name.
using ControlOpSink = std::function<void(std::string op, ControlOp handler)>;

}  // namespace quelto::shell
