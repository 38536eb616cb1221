#include "app/commands/capture_commands.h"

#include <string>

#include "app/capture_window.h"

namespace quelto::app::commands {

void register_capture_commands(CommandRegistry& registry, const AppHandle& app) {
  registry.add_call("show_capture_window", [app](const CommandCall&) -> BodyResult {
    if (auto shown = show_capture_window(app); !shown) return base::fail(std::move(shown).error());
    return null_result();
  });

  registry.add_call("hide_capture_window", [app](const CommandCall&) -> BodyResult {
    // Without a capture window there is nothing to hide; the previous window still comes back.
    if (app.shell().window(kCaptureWindowLabel)) {
      if (auto hidden = app.shell().hide(kCaptureWindowLabel); !hidden) return base::fail(hidden.error().message);
    }
    restore_previous_foreground(app, app.env().capture_cells->previous_foreground());
    return null_result();
  });
}

}  // namespace quelto::app::commands
