#pragma once
// The command dispatcher the shell hands every application command to. Each call gets
// exactly one reply: its result, or its error as JSON.

#include <memory>

#include "shell/ipc.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

class CommandBridge {
 public:
  virtual ~CommandBridge() = default;

  // Called one call at a time on the shell's receiving thread (see shell::Dispatcher): it
  // only hands the call over, all work goes elsewhere.
  virtual void dispatch(const AppHandle& app, shell::Invocation call) = 0;
};

}  // namespace quelto::app::services
