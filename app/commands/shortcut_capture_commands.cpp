/*
 * Registers two synchronous commands that start and stop shortcut capture on the control taken
 * from the app handle; both reply null on success. Only starting can fail, and it replies its own
 * message. Stopping has no failure path.
 */
#include "app/commands/shortcut_capture_commands.h"

#include <string>

#include "app/shortcut_capture_window.h"

namespace quelto::app::commands {

void register_shortcut_capture_commands(CommandRegistry& registry, const AppHandle& app) {
  registry.add("start_shortcut_capture", CommandKind::sync, [app](const base::json::Value&) -> BodyResult {
    if (auto started = profiles::start_shortcut_capture(shortcut_capture_control(app)); !started) {
      return base::fail(std::move(started).error());
    }
    return null_result();
  });
  registry.add("stop_shortcut_capture", CommandKind::sync, [app](const base::json::Value&) -> BodyResult {
    profiles::stop_shortcut_capture(shortcut_capture_control(app));
    return null_result();
  });
}

}  // namespace quelto::app::commands
