/*
 * Wraps each filled host-callback slot in a launcher handler; an empty slot gets no handler.
 */
#include "app/platform/launcher_handlers.h"

#include <string>
#include <utility>

#include "quelto-windows/apps/app_launcher.h"

namespace quelto::app {

void connect_launcher_handlers(const services::HostCallbackSlots& slots) {
  if (auto show = slots.show_main_window()) {
    windows::set_main_window_show_handler([show] { (*show)(); });
  }
  if (auto assistant = slots.assistant_work_action()) {
    windows::set_assistant_action_handler([assistant](std::string_view action) { (*assistant)(action); });
  }
  if (auto home = slots.home_action()) {
    // A failed home action passes its error on as the launcher's failure, and success becomes an
    // empty outcome.
    windows::set_home_action_handler([home](std::string_view id) -> windows::LaunchOutcome {
      auto done = (*home)(id);
      if (!done) return base::fail(std::move(done).error());
      return {};
    });
  }
}

}  // namespace quelto::app
